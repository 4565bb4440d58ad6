// The QApplication every window test runs in, and the temporary application folder.
#include "AppTestSupport.h"

#include "AppPaths.h"
#include "ApplicationEnvironment.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QStyleOptionFrame>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <vector>

#include <climits>
#include <unistd.h>

namespace {

// Registers with googletest during static initialisation, so the environment is set up before the
// first test and lasts the whole run; googletest owns the object passed in.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment<QApplication>("test_app"));

} // namespace

AppFolderScope::AppFolderScope()
{
    // A failed getcwd (such as a path longer than PATH_MAX) leaves m_previousDirectory empty, and
    // the destructor then leaves the current directory where it is.
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer))
        m_previousDirectory = buffer;
    // The app folder is set before entering the directory, so both name the same temporary
    // directory.
    AppPaths::SetAppFolder(m_dir.Path());
    // A failed chdir is recorded as a non-fatal failure, so the test still runs in the old
    // directory instead of stopping.
    if (::chdir(m_dir.Path().c_str()) != 0)
        ADD_FAILURE() << "cannot enter " << m_dir.Path();
}

AppFolderScope::~AppFolderScope()
{
    // Returns to the old directory first and then clears the app folder, undoing the constructor's
    // steps in reverse order.
    if (!m_previousDirectory.empty() && ::chdir(m_previousDirectory.c_str()) != 0)
        ADD_FAILURE() << "cannot go back to " << m_previousDirectory;
    AppPaths::SetAppFolder("");
}

namespace {

std::string Describe(const QWidget* widget)
{
    std::ostringstream text;
    const QRect r = widget->geometry();
    // Gives class, object name and geometry in the parent's coordinates, for example "QLabel
    // 'port' at 10,20 80x16".
    text << widget->metaObject()->className() << " '" << widget->objectName().toStdString() << "' at " << r.x()
         << "," << r.y() << " " << r.width() << "x" << r.height();
    return text.str();
}

// What the widget needs to show its text in full; empty when it fits.
std::string TextDoesNotFit(const QWidget* widget)
{
    // A word-wrapped label is judged only by the height its text needs at its current width; an
    // unwrapped one by its whole size hint.
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        const QSize hint = label->sizeHint();
        if (label->wordWrap()) {
            if (label->height() < label->heightForWidth(label->width()))
                return "wrapped text needs height " + std::to_string(label->heightForWidth(label->width()));
        } else if (label->width() < hint.width() || label->height() < hint.height()) {
            return "text needs " + std::to_string(hint.width()) + "x" + std::to_string(hint.height());
        }
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        const QSize hint = button->sizeHint();
        if (button->width() < hint.width() || button->height() < hint.height())
            return "caption needs " + std::to_string(hint.width()) + "x" + std::to_string(hint.height());
    } else if (const auto* box = qobject_cast<const QLineEdit*>(widget); box && box->maxLength() <= 10) {
        // The text area as the style draws it, less the line edit's own two-pixel margins.
        QStyleOptionFrame option;
        option.initFrom(box);
        option.lineWidth = box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, box);
        const QRect area = box->style()->subElementRect(QStyle::SE_LineEditContents, &option, box)
                               .marginsRemoved(box->textMargins());
        const QFontMetrics metrics = box->fontMetrics();
        int widest = 0;
        for (char digit = '0'; digit <= '9'; ++digit)
            widest = std::max(widest, metrics.horizontalAdvance(QString(box->maxLength(), QLatin1Char(digit))));
        // The 4 is the two-pixel margin on each side that the line edit keeps inside its text
        // area.
        if (area.width() - 4 < widest || area.height() < metrics.height())
            return "its longest number needs " + std::to_string(widest) + "x" + std::to_string(metrics.height()) +
                   " of text area, has " + std::to_string(area.width() - 4) + "x" + std::to_string(area.height());
    }
    return {};
}

} // namespace

::testing::AssertionResult LaidOutCleanly(const QWidget* window)
{
    // Widgets are grouped by parent because geometries share a coordinate space only among
    // siblings, so overlap is checked only between them.
    std::map<const QWidget*, std::vector<const QWidget*>> byParent;
    std::vector<const QLayout*> layouts;
    for (const QLayout* layout : window->findChildren<QLayout*>())
        layouts.push_back(layout);
    for (const QLayout* layout : layouts) {
        for (int i = 0; i < layout->count(); ++i) {
            const QWidget* widget = layout->itemAt(i)->widget();
            if (widget && widget->isVisibleTo(window))
                byParent[widget->parentWidget()].push_back(widget);
        }
    }
    // No visible laid-out widget at all fails, so a window cannot pass with nothing checked.
    if (byParent.empty())
        return ::testing::AssertionFailure() << "no laid-out controls found";
    for (const auto& [parent, children] : byParent) {
        // contentsRect is in the parent's own coordinates, matching the children's geometry, and
        // excludes its frame margins.
        const QRect inside = parent->contentsRect();
        for (std::size_t i = 0; i < children.size(); ++i) {
            const QWidget* child = children[i];
            if (!inside.contains(child->geometry()))
                return ::testing::AssertionFailure() << Describe(child) << " reaches outside " << Describe(parent);
            // Each pair of siblings is compared once, since j starts after i; the first fault
            // found is returned.
            for (std::size_t j = i + 1; j < children.size(); ++j)
                if (child->geometry().intersects(children[j]->geometry()))
                    return ::testing::AssertionFailure() << Describe(child) << " overlaps " << Describe(children[j]);
            if (const std::string need = TextDoesNotFit(child); !need.empty())
                return ::testing::AssertionFailure() << Describe(child) << " is cut: " << need;
        }
    }
    return ::testing::AssertionSuccess();
}
