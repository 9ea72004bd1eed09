/*
 * Shows Qt's own save dialog for a PNG and returns the chosen path. A QtTextsInGerman guard
 * installs Qt's German translation for as long as the dialog exists. The guard is declared before
 * the dialog, so it is destroyed after the dialog.
 */
#include "save_dialog.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QStandardPaths>
#include <QTranslator>
#include <QWindow>

#include "translations.h"

namespace {

// Qt's own texts of the dialog (buttons, columns, the replace question) in
// German while the interface is German, for as long as the dialog is open.
class QtTextsInGerman {
 public:
  QtTextsInGerman() {
    if (ui_english) return;
    // Counts as installed only when both loading and installing succeed, so the destructor removes
    // only what it added.
    installed_ = translator_.load("qtbase_de", QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
                 QCoreApplication::installTranslator(&translator_);
  }
  ~QtTextsInGerman() {
    if (installed_) QCoreApplication::removeTranslator(&translator_);
  }
  QtTextsInGerman(const QtTextsInGerman&) = delete;
  QtTextsInGerman& operator=(const QtTextsInGerman&) = delete;

 private:
  QTranslator translator_;
  bool installed_ = false;
};

}  // namespace

std::optional<std::filesystem::path> ask_screenshot_file(QWindow* owner, const std::string& proposed_name) {
  const QtTextsInGerman qt_texts;
  QFileDialog dialog;
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setWindowTitle(QString::fromStdString(tr("Screenshot speichern")));
  dialog.setNameFilter(QString::fromStdString(tr("PNG-Bild (*.png)")));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setDefaultSuffix("png");
  if (const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation); !pictures.isEmpty())
    dialog.setDirectory(pictures);
  dialog.selectFile(QString::fromStdString(proposed_name));
  dialog.setWindowModality(Qt::ApplicationModal);
  if (owner) {
    // Forces the native window to exist; windowHandle() stays null until then, and the owner could
    // not be set.
    dialog.winId();  // the native window, to which the owner is given
    if (QWindow* window = dialog.windowHandle()) window->setTransientParent(owner);
  }
  // exec runs a nested event loop until the user closes the dialog.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  // encodeName gives the file system's byte form of the name rather than Qt's UTF-16.
  return std::filesystem::path(QFile::encodeName(chosen.front()).toStdString());
}
