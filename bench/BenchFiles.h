#pragma once

// Helpers shared by the benchmarks that work on large files.

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <random>

namespace kavro::bench {

// Writes `size` bytes of reproducible pseudo-random data (a multiple of 4 MiB)
// to `path`, so neither side of a comparison profits from compressible input.
inline bool writeRandomFile(const QString& path, qint64 size, quint64 seed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    std::mt19937_64 random(seed);
    QByteArray block(4 << 20, Qt::Uninitialized);
    for (qint64 written = 0; written < size; written += block.size()) {
        auto* words = reinterpret_cast<quint64*>(block.data());
        for (qsizetype i = 0; i < block.size() / qsizetype(sizeof(quint64)); ++i)
            words[i] = random();
        if (file.write(block) != block.size())
            return false;
    }
    return file.flush();
}

} // namespace kavro::bench
