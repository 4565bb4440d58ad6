// Puts a window's outer frame in the middle of its screen or of its owner.
#include "WindowPlacement.h"

#include "Twips.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace WindowPlacement {

namespace {

// Frame margins of a window that has been framed already: the best guess for a window
// of the same program whose own frame is not drawn yet.
QMargins FrameMargins(const QWidget* window)
{
    const QRect inner = window->geometry();
    const QRect outer = window->frameGeometry();
    return QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                    outer.bottom() - inner.bottom());
}

bool Framed(const QWidget* window)
{
    return window->frameGeometry().size() != window->size();
}

// Watches one window: places it when shown (dialogs) or when asked (the main window),
// and once more when the window manager's frame appears.
class FrameCentring : public QObject {
public:
    static constexpr const char* kName = "WindowPlacement";

    FrameCentring(QWidget* window, bool onOwner) : QObject(window), m_window(window), m_onOwner(onOwner)
    {
        setObjectName(QString::fromLatin1(kName));
        window->installEventFilter(this);
    }

    void Place()
    {
        QSize outer = m_window->size();
        if (Framed(m_window)) {
            outer = m_window->frameGeometry().size();
            m_waitingForFrame = false;
        } else {
            const QWidget* owner = Owner();
            if (owner && Framed(owner))
                outer = outer.grownBy(FrameMargins(owner));
            m_waitingForFrame = true;
        }
        // Frame-inclusive: move() places the outer frame's top-left.
        m_window->move(CentredOn(Area(), outer));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_window)
            return false;
        switch (event->type()) {
        case QEvent::Show:
            if (m_onOwner && !event->spontaneous())
                Place();
            break;
        case QEvent::Move:
        case QEvent::Resize:
            // The window manager reparents the window into its frame: now the outer
            // size is known. Only the first time; later moves are the user's.
            if (m_waitingForFrame && m_window->isVisible() && Framed(m_window))
                Place();
            break;
        case QEvent::Hide:
            m_waitingForFrame = false;
            break;
        default:
            break;
        }
        return false;
    }

private:
    const QWidget* Owner() const
    {
        const QWidget* parent = m_window->parentWidget();
        return parent ? parent->window() : nullptr;
    }

    QRect Area() const
    {
        const QWidget* owner = Owner();
        if (m_onOwner && owner && owner->isVisible() && !owner->isMinimized())
            return owner->frameGeometry();
        const QScreen* screen = m_window->screen() ? m_window->screen() : QGuiApplication::primaryScreen();
        return screen ? screen->geometry() : QRect();
    }

    QWidget* m_window;
    bool m_onOwner;
    bool m_waitingForFrame = false;
};

FrameCentring* CentringOf(QWidget* window, bool onOwner)
{
    // Found by name: the class has no meta-object of its own to cast to.
    if (auto* existing = window->findChild<QObject*>(QString::fromLatin1(FrameCentring::kName),
                                                     Qt::FindDirectChildrenOnly))
        return static_cast<FrameCentring*>(existing);
    return new FrameCentring(window, onOwner);
}

} // namespace

int CentredOffset(int areaPixels, int windowPixels)
{
    const int twips = (Twips::FromPixels(areaPixels) - Twips::FromPixels(windowPixels)) / 2;
    return Twips::ToPixels(twips);
}

QPoint CentredOn(const QRect& area, const QSize& outer)
{
    const int top = CentredOffset(area.height(), outer.height());
    const int left = CentredOffset(area.width(), outer.width());
    return {area.x() + left, area.y() + top};
}

void CentreOnScreen(QWidget* window)
{
    CentringOf(window, false)->Place();
}

void CentreOnOwnerWhenShown(QWidget* dialog)
{
    CentringOf(dialog, true);
}

} // namespace WindowPlacement
