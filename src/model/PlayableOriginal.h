#pragma once

// The checks a camera original passes before anything is said to hold it: a
// playable movie with picture and sound, and its size and SHA-256.

#include <QtCore/QString>
#include <QtCore/QUuid>
#include <qcoro/qcorotask.h>

namespace kavro {

struct VrelV2OriginalReceipt;

struct MeasuredOriginal {
    qint64 bytes = 0;
    QString sha256; // 64 lowercase hexadecimal characters
    bool operator==(const MeasuredOriginal&) const = default;
};

// Sentences of the checks, thrown as KavroCameraError::message.
QString unplayableOriginalSentence(); // "The original must contain playable video and recorded audio."
QString emptyOriginalSentence();      // "The camera original is empty."

// Size and digest of the file, read on a worker thread. A size below 1 byte
// fails with emptyOriginalSentence(); errors of the file system and of the
// hash are passed on.
QCoro::Task<MeasuredOriginal> measureOriginalFile(QString path);

// An empty file fails with emptyOriginalSentence() at once. Otherwise opens
// the file as a movie on a worker thread: unless it has a video track
// that decodes, an audio track and a finite duration above 0, fails with
// unplayableOriginalSentence(). A file that cannot be opened or is no movie
// at all passes on the probe's error. Then measureOriginalFile.
QCoro::Task<MeasuredOriginal> validatePlayableOriginal(QString path);

// What a receipt must say of the file it stands for, in one place:
// - `receiptMatchesFile`: the file measured now is the one the receipt
//   describes (the same byte count and SHA-256);
// - `receiptNamesLocalCapture`: the receipt is the one of the local capture
//   `captureID` (its capture and source object) and names `movie` (compared
//   as clean absolute paths).
bool receiptMatchesFile(const VrelV2OriginalReceipt& receipt, const MeasuredOriginal& measured);
bool receiptNamesLocalCapture(const VrelV2OriginalReceipt& receipt, const QUuid& captureID, const QString& movie);

} // namespace kavro
