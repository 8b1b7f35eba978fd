#include "media/MovieInput.h"

#include "base/Files.h"

#include <QtCore/QFileInfo>

namespace kavro {

int openMovieInput(AVFormatContext** context, const QString& path, const char* formats)
{
    if (const int injected = FileSystemFaults::check(FileOperation::read, path)) {
        avformat_free_context(*context);
        *context = nullptr;
        return AVERROR(injected);
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", formats, 0);
    // The "file:" prefix keeps a path that looks like "proto:…" a plain file.
    const QByteArray url = "file:" + QFileInfo(path).absoluteFilePath().toUtf8();
    const int opened = avformat_open_input(context, url.constData(), nullptr, &options);
    av_dict_free(&options);
    return opened;
}

} // namespace kavro
