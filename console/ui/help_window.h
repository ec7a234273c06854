// The help instance: a window titled "Gravelock Help" that shows the HTML
// help library, one anchor per panel.
#pragma once

#include <QString>
#include <QWidget>

#include "console/help_library.h"

class QTextBrowser;

namespace gravelock::console {

class HelpWindow final : public QWidget, public HelpInstance {
  Q_OBJECT

 public:
  // libraryDir holds the pages (FindHelpLibrary).
  explicit HelpWindow(const QString& libraryDir);

  void DisplayHelp(int panel) override;
  void HelpContents() override;
  void HelpIndex() override;

  // The page and anchor shown now (tests).
  QString CurrentSource() const;

 private:
  void Show(const QString& page, const QString& anchor);

  QTextBrowser* browser_;
};

}  // namespace gravelock::console
