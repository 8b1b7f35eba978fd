#include "media/FfmpegLog.h"

#include <QtCore/QByteArray>

#include <cstdarg>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace kavro {

// Warnings and above by default, so routed FFmpeg warnings (information
// here) stay out of the terminal unless asked for.
Q_LOGGING_CATEGORY(lcFfmpeg, "kavro.ffmpeg", QtWarningMsg)

namespace {

void toOwnLog(void* context, int level, const char* format, va_list arguments)
{
    if (level > AV_LOG_WARNING)
        return;
    // Lines may come in pieces; each piece is logged as it is, without the
    // line prefix state FFmpeg keeps for a terminal.
    char line[1024];
    int printPrefix = 1;
    va_list copy;
    va_copy(copy, arguments);
    av_log_format_line2(context, level, format, copy, line, sizeof line, &printPrefix);
    va_end(copy);
    QByteArray text(line);
    while (text.endsWith('\n'))
        text.chop(1);
    if (text.isEmpty())
        return;
    if (level <= AV_LOG_ERROR)
        qCWarning(lcFfmpeg, "%s", text.constData());
    else
        qCInfo(lcFfmpeg, "%s", text.constData());
}

} // namespace

void routeFfmpegLog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_WARNING);
        av_log_set_callback(&toOwnLog);
    });
}

} // namespace kavro
