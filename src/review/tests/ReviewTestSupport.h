/*
 * Builds ReviewClip sections for the review tests and turns them into Row values, so table-driven
 * tests can compare a list of sections against expected ids, bounds, keep flags and reasons.
 * rowsOf maps the clips in order. Row equality allows a 1e-9 difference in start and end, and
 * PrintTo gives GoogleTest a readable form when an expectation fails.
 */
#pragma once

// Small builders the review tests share.

#include "projects/ReviewClip.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <cmath>

#include <optional>
#include <ostream>

namespace kavro::reviewtest {

// A section without word timing unless `words` is given.
inline ReviewClip clip(qint64 id, double start, double end, bool keep,
                       std::optional<QList<PhoneAutoEditWord>> words = std::nullopt,
                       QString transcript = QStringLiteral("said"), std::optional<QString> flag = std::nullopt)
{
    ReviewClip made;
    made.id = id;
    made.start = start;
    made.end = end;
    made.keep = keep;
    made.transcript = std::move(transcript);
    // Every built clip gets the reason "planned", the same default Row uses, so rows of untouched
    // clips match without spelling out a reason.
    made.reason = QStringLiteral("planned");
    made.flag = std::move(flag);
    made.words = std::move(words);
    return made;
}

// What a table compares of a section.
struct Row {
    qint64 id;
    double start;
    double end;
    bool keep;
    QString reason = QStringLiteral("planned");

    friend bool operator==(const Row& a, const Row& b)
    {
        // Times are compared within 1e-9 rather than exactly, so bounds that come out of
        // arithmetic still match the literal values in a table.
        return a.id == b.id && std::abs(a.start - b.start) < 1e-9 && std::abs(a.end - b.end) < 1e-9 && a.keep == b.keep
            && a.reason == b.reason;
    }
    friend void PrintTo(const Row& row, std::ostream* out)
    {
        *out << row.id << " [" << row.start << ", " << row.end << "] " << (row.keep ? "kept " : "removed ")
             << row.reason.toStdString();
    }
};

inline QList<Row> rowsOf(const QList<ReviewClip>& clips)
{
    QList<Row> rows;
    for (const ReviewClip& c : clips)
        rows.append({ c.id, c.start, c.end, c.keep, c.reason });
    return rows;
}

} // namespace kavro::reviewtest
