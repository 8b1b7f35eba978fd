/*
 * Declares each record as a plain struct with a static fromJson and a toJson. Each enum gets a
 * rawValueTable overload that pairs every enumerator with the string it is written as. The
 * structs' field order matters, because the .cpp builds them by brace initialization in that
 * order. The default member values matter only for records built in code, since fromJson reads
 * every non-optional field.
 */
#pragma once

// The file and device records of the USB camera link's three families: the
// camera's files of a recording (named by "stamp"), the phone's media files
// and a companion device's files (named by "id"). The families keep their
// differences. This program defines their JSON form but neither sends nor
// handles them.

#include "base/Json.h"

#include <QtCore/QString>

#include <optional>

namespace kavro {

// The phone and device ack states are separate enums with identical members, so a state of one
// family cannot be passed where the other is expected.
enum class CamFileDestination { vrelTake, downloads };
enum class VrelPhoneMediaKind { video, image };
enum class VrelPhoneFileAckState { received, savedToPhotos, failed };
enum class VrelDeviceKind { iphone, ipad };
enum class VrelDeviceFileAckState { received, savedToPhotos, failed };

// Each table pairs every enumerator with one string. Adding an enumerator needs a new entry here,
// and each string must stay distinct within its table.
constexpr auto rawValueTable(CamFileDestination)
{
    return std::to_array<RawValue<CamFileDestination>>(
        { { CamFileDestination::vrelTake, "vrelTake" }, { CamFileDestination::downloads, "downloads" } });
}

constexpr auto rawValueTable(VrelPhoneMediaKind)
{
    return std::to_array<RawValue<VrelPhoneMediaKind>>(
        { { VrelPhoneMediaKind::video, "video" }, { VrelPhoneMediaKind::image, "image" } });
}

constexpr auto rawValueTable(VrelPhoneFileAckState)
{
    using S = VrelPhoneFileAckState;
    return std::to_array<RawValue<S>>(
        { { S::received, "received" }, { S::savedToPhotos, "savedToPhotos" }, { S::failed, "failed" } });
}

constexpr auto rawValueTable(VrelDeviceKind)
{
    return std::to_array<RawValue<VrelDeviceKind>>({ { VrelDeviceKind::iphone, "iphone" }, { VrelDeviceKind::ipad, "ipad" } });
}

constexpr auto rawValueTable(VrelDeviceFileAckState)
{
    using S = VrelDeviceFileAckState;
    return std::to_array<RawValue<S>>(
        { { S::received, "received" }, { S::savedToPhotos, "savedToPhotos" }, { S::failed, "failed" } });
}

struct CamFileMeta {
    QString stamp;
    QString name;
    qint64 size = 0;
    bool vertical = false;
    // Decoding leaves destination and sha256 empty when absent rather than filling a default.
    std::optional<CamFileDestination> destination;
    std::optional<QString> sha256;

    static CamFileMeta fromJson(const JsonReader& r);
    void toJson(JsonWriter& w) const;
};

struct CamFileDone {
    QString stamp;
    bool ok = false;
    std::optional<QString> error;

    static CamFileDone fromJson(const JsonReader& r);
    void toJson(JsonWriter& w) const;
};

// savedName and error are independent optionals. The record itself does not tie either one to the
// value of ok.
struct CamFileAck {
    QString stamp;
    bool ok = false;
    std::optional<QString> savedName;
    std::optional<QString> error;

    static CamFileAck fromJson(const JsonReader& r);
    void toJson(JsonWriter& w) const;
};

struct VrelPhoneFileMeta {
    QString id;
    QString name;
    qint64 size = 0;
    // The defaults of kind, state and the device kind apply only to records built in code. Each
    // fromJson reads these keys with read.
    VrelPhoneMediaKind kind = VrelPhoneMediaKind::video;
    QString sha256;

    static VrelPhoneFileMeta fromJson(const JsonReader& r);
    void toJson(JsonWriter& w) const;
};

struct VrelPhoneFileDone {
    QString id;
    bool ok = false;
    std::optional<QString> error;

    static VrelPhoneFileDone fromJson(const JsonReader& r);
    void toJson(JsonWriter& w) const;
};

struct VrelPhoneFileAck {
    QString id;
    VrelPhoneFileAckState state = VrelPhoneFileAckState::received;
    std::optional<QString> message;

    static VrelPhoneFileAck fromJson(const JsonReader& r);
    void toJson(JsonWriter& w) const;
};

struct VrelDeviceHello {
    QString id;
    QString name;
    QString model;
    VrelDeviceKind kind = VrelDeviceKind::iphone;

    static VrelDeviceHello fromJson(const JsonReader& r);
    void toJson(JsonWriter& w) const;
};

struct VrelDeviceFileMeta {
    QString id;
    QString name;
    qint64 size = 0;
    QString sha256;
    // typeIdentifier is the only optional field. The phone family carries a media kind in its
    // place, and the camera family keys its files by stamp rather than id.
    std::optional<QString> typeIdentifier;

    static VrelDeviceFileMeta fromJson(const JsonReader& r);
    void toJson(JsonWriter& w) const;
};

struct VrelDeviceFileDone {
    QString id;
    bool ok = false;
    std::optional<QString> error;

    static VrelDeviceFileDone fromJson(const JsonReader& r);
    void toJson(JsonWriter& w) const;
};

struct VrelDeviceFileAck {
    QString id;
    VrelDeviceFileAckState state = VrelDeviceFileAckState::received;
    std::optional<QString> message;

    static VrelDeviceFileAck fromJson(const JsonReader& r);
    void toJson(JsonWriter& w) const;
};

} // namespace kavro
