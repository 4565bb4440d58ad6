// Puts a window's outer frame in the middle of its screen or of its owner.
#include "WindowPlacement.h"

#include "DrawnUnits.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace WindowPlacement {

namespace {

// The window manager's frame around a window, as the window system reports it now. Not the
// widget's frameGeometry(): the widget refreshes that only with its next move or resize,
// which need not come after the frame has been drawn.
QMargins FrameMargins(const QWidget* window)
{
    const QWindow* handle = window->windowHandle();
    return handle ? handle->frameMargins() : QMargins();
}

bool Framed(const QWidget* window)
{
    return !FrameMargins(window).isNull();
}

QRect OuterRect(const QWidget* window)
{
    return window->geometry().marginsAdded(FrameMargins(window));
}

// Watches one window: places it when shown (dialogs) or when asked (the main window), and
// again while it settles: the window manager frames a new window within moments, and a
// layout may give it its final size only then. No event says when the frame has come, so
// the window is looked at for a short while after it shows, and then left to the user.
class FrameCentring : public QObject {
public:
    static constexpr const char* kName = "WindowPlacement";

    FrameCentring(QWidget* window, bool onOwner) : QObject(window), m_window(window), m_onOwner(onOwner)
    {
        setObjectName(QString::fromLatin1(kName));
        window->installEventFilter(this);
        m_settle.setInterval(kSettleInterval);
        connect(&m_settle, &QTimer::timeout, this, [this] {
            if (m_window->isVisible() && OuterSize() != m_placedOuter)
                Place();
            if (++m_settleTicks >= kSettleTicks)
                m_settle.stop();
        });
    }

    // The main window asks before it shows, and its settling starts when it shows.
    void PlaceNowAndWhenShown()
    {
        m_placeWhenShown = true;
        Place();
        if (m_window->isVisible())
            StartSettling();
    }

    void Place()
    {
        // The layout's size first: a dialog gets its fixed size from it.
        if (QLayout* layout = m_window->layout())
            layout->activate();
        m_placedOuter = OuterSize();
        const QPoint frameTopLeft = CentredOn(Area(), m_placedOuter);
        if (Framed(m_window)) {
            // Through the window itself: it takes the frame's place with the frame as it
            // is now, where the widget would go by the frame it last knew of.
            m_window->windowHandle()->setFramePosition(frameTopLeft);
            return;
        }
        // Not framed yet: the window manager takes the position for the inside's.
        const QMargins guess = GuessedFrame();
        m_window->move(frameTopLeft + QPoint(guess.left(), guess.top()));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_window)
            return false;
        switch (event->type()) {
        case QEvent::Show:
            if (event->spontaneous())
                break;
            if (m_onOwner)
                Place();
            if (m_onOwner || m_placeWhenShown)
                StartSettling();
            break;
        case QEvent::Resize:
            if (m_settle.isActive() && m_window->isVisible())
                Place();
            break;
        case QEvent::Hide:
            if (!event->spontaneous())
                m_settle.stop();
            break;
        default:
            break;
        }
        return false;
    }

private:
    static constexpr int kSettleInterval = 20; // milliseconds
    static constexpr int kSettleTicks = 100;

    void StartSettling()
    {
        m_placeWhenShown = false;
        m_settleTicks = 0;
        m_settle.start();
    }

    // Before the window is framed, the frame of its owner is the best guess.
    QMargins GuessedFrame() const
    {
        const QWidget* owner = Owner();
        return owner && Framed(owner) ? FrameMargins(owner) : QMargins();
    }

    QSize OuterSize() const
    {
        return m_window->size().grownBy(Framed(m_window) ? FrameMargins(m_window) : GuessedFrame());
    }

    const QWidget* Owner() const
    {
        const QWidget* parent = m_window->parentWidget();
        return parent ? parent->window() : nullptr;
    }

    QRect Area() const
    {
        const QWidget* owner = Owner();
        if (m_onOwner && owner && owner->isVisible() && !owner->isMinimized())
            return OuterRect(owner);
        const QScreen* screen = m_window->screen() ? m_window->screen() : QGuiApplication::primaryScreen();
        return screen ? screen->geometry() : QRect();
    }

    QWidget* m_window;
    bool m_onOwner;
    bool m_placeWhenShown = false;
    QSize m_placedOuter;
    QTimer m_settle;
    int m_settleTicks = 0;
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
    // Halved in drawn units, toward zero, then back to the nearest pixel.
    const int units = (DrawnUnits::FromPixels(areaPixels) - DrawnUnits::FromPixels(windowPixels)) / 2;
    return DrawnUnits::ToPixels(units);
}

QPoint CentredOn(const QRect& area, const QSize& outer)
{
    const int top = CentredOffset(area.height(), outer.height());
    const int left = CentredOffset(area.width(), outer.width());
    return {area.x() + left, area.y() + top};
}

void CentreOnScreen(QWidget* window)
{
    CentringOf(window, false)->PlaceNowAndWhenShown();
}

void CentreOnOwnerWhenShown(QWidget* dialog)
{
    CentringOf(dialog, true);
}

} // namespace WindowPlacement
