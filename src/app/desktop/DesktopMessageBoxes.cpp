// Shows the program's notices and failures as message boxes with one OK button.
#include "DesktopMessageBoxes.h"

#include "DesktopLook.h"
#include "Product.h"

#include <QMessageBox>
#include <QPointer>

namespace DesktopMessageBoxes {

namespace {

QMessageBox::Icon IconOf(logging::MessageIcon icon)
{
    switch (icon) {
    case logging::MessageIcon::Information:
        return QMessageBox::Information;
    case logging::MessageIcon::Critical:
        return QMessageBox::Critical;
    case logging::MessageIcon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

} // namespace

void Install(logging::MessageSink& sink, QWidget* owner)
{
    QPointer<QWidget> guardedOwner(owner);
    sink.SetHandler([guardedOwner](const std::string& text, const std::string& title, logging::MessageIcon icon) {
        // Owned by the main window also while it is hidden in the tray: an ownerless box would
        // be modal to the whole program, tray icon included.
        QWidget* parent = guardedOwner.data();
        const std::string caption = title.empty() ? std::string(common::kProgramTitle) : title;
        QMessageBox box(IconOf(icon), DesktopLook::ToWidgetText(caption), DesktopLook::ToWidgetText(text),
                        QMessageBox::Ok, parent);
        // The texts are the program's own words, never markup.
        box.setTextFormat(Qt::PlainText);
        // Modal to the main window only, as the dialogs are: the tray icon must still bring
        // window and box forward while it is open.
        if (parent)
            box.setWindowModality(Qt::WindowModal);
        box.exec();
    });
}

} // namespace DesktopMessageBoxes
