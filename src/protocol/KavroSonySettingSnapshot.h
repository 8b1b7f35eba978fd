#pragma once

#include "base/Json.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

namespace kavro {

// One setting of a Sony camera behind a remote camera, as carried in replies.
struct KavroSonySettingSnapshot {
    struct Choice {
        QString title;
        QByteArray value;
        static Choice fromJson(const JsonReader& reader);
        void toJson(JsonWriter& writer) const;
        bool operator==(const Choice&) const = default;
    };

    quint16 code = 0;
    QString label;
    QString current;
    QList<Choice> choices;

    static KavroSonySettingSnapshot fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;

    bool operator==(const KavroSonySettingSnapshot&) const = default;
};

} // namespace kavro
