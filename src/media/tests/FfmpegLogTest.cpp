// FFmpeg's messages once routed: nothing on the terminal, errors and warnings
// in the application's log, the encoders' statistics nowhere.
#include "media/FFmpegHandles.h"
#include "media/FfmpegLog.h"

#include <QtCore/QList>
#include <QtCore/QLoggingCategory>
#include <QtCore/QTemporaryFile>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace kavro {
namespace {

// One message as the installed handler received it: its Qt level, its logging category name and
// its text.
struct Logged {
    QtMsgType type;
    QString category;
    QString text;
};

QList<Logged>& logged()
{
    // A function-local static lets the capture-free handler passed to qInstallMessageHandler reach
    // the list.
    static QList<Logged> messages;
    return messages;
}

void keep(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    logged().append({type, QString::fromUtf8(context.category), text});
}

// A few pictures through libx264, which prints its statistics when closed.
void encodeAFewPictures()
{
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    ASSERT_TRUE(codec);
    CodecContextPtr encoder(avcodec_alloc_context3(codec));
    encoder->width = 64;
    encoder->height = 64;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->time_base = {1, 30};
    ASSERT_EQ(avcodec_open2(encoder.get(), codec, nullptr), 0);
    FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 64;
    frame->height = 64;
    ASSERT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    PacketPtr packet(av_packet_alloc());
    // Passes 0 to 2 each send one flat picture; the fourth sends null to flush the encoder, and
    // every packet is drained and discarded because only the logging matters.
    for (int i = 0; i <= 3; ++i) {
        if (i < 3) {
            ASSERT_EQ(av_frame_make_writable(frame.get()), 0);
            for (int plane = 0; plane < 3; ++plane)
                memset(frame->data[plane], 16 + 60 * i, size_t(frame->linesize[plane]) * (plane ? 32 : 64));
            frame->pts = i;
        }
        ASSERT_EQ(avcodec_send_frame(encoder.get(), i < 3 ? frame.get() : nullptr), 0);
        while (avcodec_receive_packet(encoder.get(), packet.get()) == 0)
            av_packet_unref(packet.get());
    }
}

TEST(FfmpegLog, MessagesGoToTheOwnLogAndStatisticsNowhere)
{
    routeFfmpegLog();
    // A second route that doubled the messages would break the count of two checked below.
    routeFfmpegLog(); // twice is once
    // Info messages of the category are enabled, so anything still logged at info level would show
    // up in the count.
    QLoggingCategory::setFilterRules(QStringLiteral("kavro.ffmpeg.info=true"));
    logged().clear();
    const QtMessageHandler previous = qInstallMessageHandler(&keep);

    // The terminal, caught in a file while FFmpeg works.
    QTemporaryFile terminal;
    ASSERT_TRUE(terminal.open());
    // stderr is duplicated before it is pointed at the file so that it can be restored; anything
    // FFmpeg writes straight to the terminal lands in the file.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(terminal.handle(), STDERR_FILENO);
    encodeAFewPictures();
    av_log(nullptr, AV_LOG_INFO, "chatty\n");
    av_log(nullptr, AV_LOG_WARNING, "Could not find codec parameters\n");
    av_log(nullptr, AV_LOG_ERROR, "failed\n");
    ::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);

    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());

    EXPECT_EQ(terminal.readAll(), QByteArray());
    QStringList texts;
    for (const Logged& message : std::as_const(logged())) {
        EXPECT_EQ(message.category, QStringLiteral("kavro.ffmpeg"));
        texts.append(message.text);
    }
    ASSERT_EQ(logged().size(), 2) << texts.join(QLatin1Char('|')).toStdString();
    // FFmpeg warnings arrive one level lower as info and errors as warnings, each without its
    // trailing newline, while the info chatter and the encoder's statistics are dropped.
    EXPECT_EQ(logged()[0].type, QtInfoMsg);
    EXPECT_EQ(logged()[0].text, QStringLiteral("Could not find codec parameters"));
    EXPECT_EQ(logged()[1].type, QtWarningMsg);
    EXPECT_EQ(logged()[1].text, QStringLiteral("failed"));
}

} // namespace
} // namespace kavro
