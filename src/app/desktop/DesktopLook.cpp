// Fonts of the windows and the byte-text conversion at the widget edge.
#include "DesktopLook.h"

#include <QApplication>
#include <QFontDatabase>
#include <QStringDecoder>

namespace DesktopLook {

namespace {

bool FontInstalled(const QString& family)
{
    return QFontDatabase::families().contains(family, Qt::CaseInsensitive);
}

} // namespace

QFont UiFont(bool bold)
{
    QFont font = FontInstalled(QStringLiteral("Tahoma")) ? QFont(QStringLiteral("Tahoma")) : QApplication::font();
    if (FontInstalled(QStringLiteral("Tahoma")))
        font.setPointSizeF(8.25);
    font.setBold(bold);
    return font;
}

QFont FixedFont()
{
    QFont font = FontInstalled(QStringLiteral("Lucida Console")) ? QFont(QStringLiteral("Lucida Console"))
                                                                  : QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(9);
    font.setStyleHint(QFont::Monospace);
    // Set outright, so the pane never inherits the bold of its frame.
    font.setBold(false);
    return font;
}

QString ToWidgetText(const std::string& bytes)
{
    // Stateless, and an initial byte-order mark kept as a character: the text must
    // come back byte for byte when the widget leaves it unchanged.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (decoder.hasError())
        return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
    return text;
}

std::string FromWidgetText(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

} // namespace DesktopLook
