/*
 * Reads and writes one recognized word as a JSON object with the keys word, start and end, plus
 * confidence when it is present; the JSON round trip is exercised in ModelTypesTest.
 */
#include "model/PhoneAutoEditWord.h"

#include "base/Json.h"

namespace kavro {

PhoneAutoEditWord PhoneAutoEditWord::fromJson(const JsonReader& json)
{
    PhoneAutoEditWord word;
    word.word = json.read<QString>("word");
    word.start = json.read<double>("start");
    word.end = json.read<double>("end");
    word.confidence = json.readOptional<double>("confidence");
    return word;
}

void PhoneAutoEditWord::toJson(JsonWriter& json) const
{
    json.write("word", word);
    json.write("start", start);
    json.write("end", end);
    json.write("confidence", confidence);
}

} // namespace kavro
