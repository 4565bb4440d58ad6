// The program's message boxes in the desktop: a QMessageBox with the named icon and an OK button.
#include "DesktopMessageBoxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Filled by the timer callback while the box is still open, so the checks below can run after Show
// has returned and the box is gone.
struct Shown {
    QString text;
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};

TEST(DesktopMessageBoxesTest, ShowsTextTitleAndIcon)
{
    logging::MessageSink sink;
    // Installs the desktop boxes on this sink with a null owner; the sink then routes each Show
    // call to a box.
    DesktopMessageBoxes::Install(sink, nullptr);
    // The third row has an empty title and expects the program's name in its place. The fourth row
    // expects markup-like text to come back unchanged.
    struct Row {
        const char* text;
        const char* title;
        logging::MessageIcon icon;
        const char* expectedTitle;
        QMessageBox::Icon expectedIcon;
    } rows[] = {
        {"The log was not found.", "View Log", logging::MessageIcon::Information, "View Log",
         QMessageBox::Information},
        {"The listen port is being used by another application.", "Error", logging::MessageIcon::Critical,
         "Error", QMessageBox::Critical},
        {"1.4.100101", "", logging::MessageIcon::None, "Gatewarden", QMessageBox::NoIcon},
        {"<b>not markup</b>", "Gatewarden", logging::MessageIcon::Information, "Gatewarden",
         QMessageBox::Information},
    };
    for (const Row& row : rows) {
        Shown shown;
        // Queued before Show because Show does not return until the box is closed. The zero-delay
        // timer fires inside the box's modal loop, waits up to 10 s for the box to become the
        // active modal widget, copies its fields and accepts it.
        QTimer::singleShot(0, [&shown] {
            QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr,
                                     10000);
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            shown = {box->text(), box->windowTitle(), box->icon(), box->standardButtons()};
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            box->accept();
        });
        // Returns only after the callback above has accepted the box, so shown is filled for the
        // checks that follow.
        sink.Show(row.text, row.title, row.icon);
        EXPECT_EQ(shown.text, QString::fromLatin1(row.text)) << row.text;
        EXPECT_EQ(shown.title, QString::fromLatin1(row.expectedTitle)) << row.text;
        EXPECT_EQ(shown.icon, row.expectedIcon) << row.text;
        EXPECT_EQ(shown.buttons, QMessageBox::StandardButtons(QMessageBox::Ok)) << row.text;
    }
}

} // namespace
