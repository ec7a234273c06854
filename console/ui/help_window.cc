// The help window.
#include "console/ui/help_window.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace gravelock::console {

// Shows local help pages in a text browser with buttons for contents, index, back and close. Each
// request picks a page and an optional anchor, then passes through Show(), which loads the page
// and brings the window forward. The window has no parent, so no other widget deletes it.
HelpWindow::HelpWindow(const QString& libraryDir) : QWidget(nullptr, Qt::Window) {
  setWindowTitle(QString::fromUtf8(kHelpTitle));
  setObjectName("helpWindow");
  setAccessibleName(QString::fromUtf8(kHelpTitle));
  browser_ = new QTextBrowser(this);
  // Pages are requested by relative name, and the browser looks them up in this directory.
  browser_->setSearchPaths({libraryDir});
  browser_->setOpenExternalLinks(false);
  browser_->setAccessibleName(tr("Help text"));

  auto* contents = new QPushButton(tr("&Contents"), this);
  auto* index = new QPushButton(tr("&Index"), this);
  auto* back = new QPushButton(tr("&Back"), this);
  auto* close = new QPushButton(tr("Cl&ose"), this);
  connect(contents, &QPushButton::clicked, this, [this] { HelpContents(); });
  connect(index, &QPushButton::clicked, this, [this] { HelpIndex(); });
  connect(back, &QPushButton::clicked, browser_, &QTextBrowser::backward);
  // Closing only hides the window, since delete-on-close is not set here, so a later Show() can
  // reopen it.
  connect(close, &QPushButton::clicked, this, &QWidget::close);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(contents);
  buttons->addWidget(index);
  buttons->addWidget(back);
  buttons->addStretch();
  buttons->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(browser_);
  layout->addLayout(buttons);
  resize(560, 480);
}

void HelpWindow::Show(const QString& page, const QString& anchor) {
  QUrl url(page);
  // An empty anchor leaves the URL without a fragment, which opens the page itself.
  if (!anchor.isEmpty()) url.setFragment(anchor);
  browser_->setSource(url);
  if (!anchor.isEmpty()) browser_->scrollToAnchor(anchor);
  show();
  // show() does nothing for a window already visible, so raising and activating bring it up from
  // behind others.
  raise();
  activateWindow();
}

void HelpWindow::DisplayHelp(int panel) {
  // Panel 0 has its own page; any other number becomes an anchor within the main page.
  if (panel == 0) {
    Show(QString::fromUtf8(kUsingHelpPage), QString());
    return;
  }
  Show(QString::fromUtf8(kHelpMainPage), QString::fromStdString(PanelAnchor(panel)));
}

void HelpWindow::HelpContents() { Show(QString::fromUtf8(kHelpMainPage), QString()); }

void HelpWindow::HelpIndex() { Show(QString::fromUtf8(kHelpIndexPage), QString()); }

QString HelpWindow::CurrentSource() const { return browser_->source().toString(); }

}  // namespace gravelock::console
