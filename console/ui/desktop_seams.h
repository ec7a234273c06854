// What the console's windows ask of the desktop that a test answers in its
// place: the error box, the "File Not Compatible" box, the graph-file
// chooser, the list of print queues and where a print job prints. An empty
// member is the real thing; start-up leaves ConsoleState::seams null, a
// test points it at its own.
#pragma once

#include <QString>
#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace gravelock::console {

struct DesktopSeams {
  // (owner, title, line) -> the box's result.
  std::function<int(QWidget*, const QString&, const QString&)> errorBox;
  std::function<void()> notCompatibleBox;
  // (title, initial name) -> the path chosen, or empty when cancelled.
  std::function<QString(const QString&, const QString&)> graphFileChooser;
  // The queues the print system lists, in any order.
  std::function<std::vector<std::string>()> printQueues;
  // A PDF file every print job writes instead of the stored queue.
  std::string pdfOutput;
};

}  // namespace gravelock::console
