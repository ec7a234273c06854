#!/usr/bin/python3
# Local sinks for the notification examples' tests, on 127.0.0.1 and a
# free port each, writing what they receive into a directory:
#   report_sinks.py smtp DIR   an SMTP server (aiosmtpd); each mail as
#                              DIR/mailN: "X-Envelope-To: a,b" then the data
#   report_sinks.py http DIR   an HTTP server; each POST as DIR/postN:
#                              the request line, the headers, a blank line, the body
# The port goes to DIR/port once the server listens. Runs until SIGTERM.
import http.server
import os
import signal
import socket
import sys
import threading
import time


def write_port(directory, port):
    tmp = os.path.join(directory, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, os.path.join(directory, "port"))


def smtp(directory):
    from aiosmtpd.controller import Controller

    class Handler:
        count = 0

        async def handle_DATA(self, server, session, envelope):
            Handler.count += 1
            with open(os.path.join(directory, "mail%d" % Handler.count), "wb") as f:
                f.write(b"X-Envelope-To: " + ",".join(envelope.rcpt_tos).encode() + b"\n")
                f.write(envelope.original_content or envelope.content)
            return "250 OK"

    # aiosmtpd 1.4 needs a port of its own: take a free one, and another
    # should somebody take it first.
    for _ in range(20):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        controller = Controller(Handler(), hostname="127.0.0.1", port=port)
        try:
            controller.start()
        except Exception:
            time.sleep(0.05)
            continue
        write_port(directory, port)
        signal.sigwait({signal.SIGTERM, signal.SIGINT})
        controller.stop()
        return
    sys.exit("no free port")


def http_sink(directory):
    class Handler(http.server.BaseHTTPRequestHandler):
        count = 0

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            Handler.count += 1
            with open(os.path.join(directory, "post%d" % Handler.count), "wb") as f:
                f.write(self.requestline.encode() + b"\n")
                f.write(bytes(self.headers))
                f.write(body)
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    write_port(directory, server.server_address[1])
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    server.shutdown()


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    {"smtp": smtp, "http": http_sink}[sys.argv[1]](sys.argv[2])
