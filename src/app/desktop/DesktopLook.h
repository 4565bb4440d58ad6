// Fonts of the windows, and the conversion of byte texts at the widget edge.
#pragma once

#include <QFont>
#include <QString>

#include <string>

namespace DesktopLook {

// "Tahoma" 8.25 pt where installed, else the system's UI font.
QFont UiFont(bool bold = false);
// "Lucida Console" 9 pt where installed, else the system's fixed-width font at 9 pt.
QFont FixedFont();

// Bytes that are valid UTF-8 show as UTF-8, any other bytes as Latin-1.
QString ToWidgetText(const std::string& bytes);
// What a widget holds, as bytes: UTF-8. Callers that must give back unchanged bytes
// compare with ToWidgetText of the original first.
std::string FromWidgetText(const QString& text);

} // namespace DesktopLook
