// Window geometry written in twips, as the forms are drawn, converted to pixels at 96 dpi.
#pragma once

#include <QRect>
#include <QSize>

#include <cmath>

namespace Twips {

inline constexpr int kPerPixel = 15;

// Nearest pixel; Qt scales further for high-dpi screens.
inline int ToPixels(int twips)
{
    return static_cast<int>(std::lround(static_cast<double>(twips) / kPerPixel));
}

inline int FromPixels(int pixels)
{
    return pixels * kPerPixel;
}

inline QRect Rect(int left, int top, int width, int height)
{
    return QRect(ToPixels(left), ToPixels(top), ToPixels(width), ToPixels(height));
}

inline QSize Size(int width, int height)
{
    return QSize(ToPixels(width), ToPixels(height));
}

} // namespace Twips
