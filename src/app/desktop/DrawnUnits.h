// Window geometry in the units the windows were drawn in (1/1440 inch), converted to pixels at 96 dpi.
#pragma once

#include <QSize>

#include <cmath>

// Every size and margin of the windows is given as drawn: 15 units to a pixel at 96 dpi.
// Qt scales the pixels further for high-dpi screens.
namespace DrawnUnits {

inline constexpr int kPerPixel = 15;

// To the nearest pixel.
inline int ToPixels(int units)
{
    return static_cast<int>(std::lround(static_cast<double>(units) / kPerPixel));
}

inline int FromPixels(int pixels)
{
    return pixels * kPerPixel;
}

inline QSize Size(int width, int height)
{
    return QSize(ToPixels(width), ToPixels(height));
}

} // namespace DrawnUnits
