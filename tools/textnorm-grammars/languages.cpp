/*
 * Sets out, per language, the written signs and spoken words of numbers, money, times, dates,
 * units, phone numbers, addresses and abbreviations. build() fills one Language for each of seven
 * codes; unitsOf turns short word rows into units, while English draws its units and abbreviations
 * from the textnorm word tables. language() runs build() on its first call and hands out
 * references into the finished map. The codes are kept a second time in languageCodes(), so a new
 * language has to be entered in both places. Many values are positional, so their order inside the
 * braces carries their meaning.
 */
#include "languages.hpp"

#include "textnorm/tn/en/word-tables.hpp"

#include <map>
#include <stdexcept>

namespace grammars {
namespace {

// Both look like a plain space on screen but are different characters, so a language that groups
// digits with spaces lists all three. Each takes several bytes in UTF-8, hence strings and not
// chars.
const std::string nbsp = "\u00a0";
const std::string narrowNbsp = "\u202f";

// The units every language reads, by symbol: km, m, cm, mm, kg, g, mg, l, ml, km/h, °C, °F,
// h, min, s, in that order.
struct UnitWords {
    std::string singular;
    std::string plural;
    // Marks nouns whose number must agree: German "eine Stunde" against "ein Meter". It is set for
    // hours, minutes and seconds in German and French, and for hours alone in Spanish.
    bool feminine = false;
    // Used by Japanese only, where part of the unit is said ahead of the number.
    std::string before = "";
};
// unitsOf pairs these with a language's rows by index. Leaving out or moving a row shifts the
// words of the symbols after it without any error, and a list must not have more rows than the
// fifteen symbols here, since the index is not checked.
const char* const commonUnits[] = {"km", "m", "cm", "mm", "kg", "g", "mg", "l", "ml", "km/h", "°C", "°F", "h", "min", "s"};

// Gives row i the symbol at index i. When ofMillions is passed, each unit also gets the form that
// follows a round million: "de" and "litres" make "de litres". When it is empty that field keeps
// its default. Fifteen rows come out as seventeen units, because each degree sign is entered
// twice.
std::vector<Unit> unitsOf(const std::vector<UnitWords>& words, const std::string& ofMillions = "") {
    std::vector<Unit> units;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const UnitWords& w = words[i];
        Unit unit{.symbol = commonUnits[i], .singular = w.singular, .plural = w.plural, .before = w.before, .feminine = w.feminine};
        if (!ofMillions.empty()) {
            // French elides before a vowel or a mute h: "d'heures".
            bool elided = ofMillions == "de" && (w.plural.starts_with("h") || w.plural.starts_with("é"));
            unit.ofMillions = (elided ? "d'" : ofMillions + " ") + w.plural;
        }
        units.push_back(unit);
        // The one-character degree signs read like the two-character ones.
        if (unit.symbol == "°C" || unit.symbol == "°F") {
            // push_back has already stored a copy, so changing the symbol here leaves the first
            // entry alone, and the second differs from it in nothing but the sign.
            unit.symbol = unit.symbol == "°C" ? "℃" : "℉";
            units.push_back(unit);
        }
    }
    return units;
}

// The result follows the order of keys, not that of the word table. A key the table lacks adds
// nothing and raises no error, so a missing unit shows only in the result.
std::vector<Unit> englishUnits() {
    static const char* const keys[] = {"km", "m", "cm", "mm", "kg", "g",  "mg",  "l",  "ml", "km/h",
                                       "°C", "°F", "h", "min", "s", "mph", "ft", "in", "lb"};
    std::vector<Unit> units;
    for (const char* key : keys)
        for (const auto& unit : textnorm::tn::en::tables::units)
            if (unit.key == key) {
                // "in" is a unit only where nothing but punctuation follows: "5 in the morning".
                units.push_back({.symbol = key,
                                 .singular = std::string(unit.singular),
                                 .plural = std::string(unit.plural),
                                 .beforePunctuation = unit.key == "in"});
            }
    return units;
}

// Carries the shared whitelist over pair by pair, so a new entry there reaches English without a
// change here, apart from the two special cases below.
std::vector<Abbreviation> englishAbbreviations() {
    std::vector<Abbreviation> abbreviations;
    for (const auto& [written, spoken] : textnorm::tn::en::tables::whitelist) {
        // "in." after a number is a unit; alone it is mostly the end of a sentence.
        if (written == "in.") continue;
        // "No." reads "number" before one; alone it is the word no ending a sentence.
        abbreviations.push_back({std::string(written), std::string(spoken), written == "No."});
    }
    return abbreviations;
}

// Runs once, from language(). Each block fills a local Language and then copies it into the map
// under its code.
std::map<std::string, Language> build() {
    std::map<std::string, Language> all;

    Language en;
    en.code = "en";
    en.groupSeparators = {","};
    en.decimalMark = ".";
    en.minus = "minus";
    en.percent = "percent";
    en.yearsAlone = true;
    // Each row holds the sign, the singular and plural, the plural as said after a round million,
    // and the tag of the number reader to use; then the smaller coin's singular, plural and tag.
    // For £ that gives "pound" and "pounds", "penny" and "pence". The million form is empty where
    // the language needs no preposition.
    en.currencies = {
        {"$", "dollar", "dollars", "", "integer", "cent", "cents", "integer"},
        {"€", "euro", "euros", "", "integer", "cent", "cents", "integer"},
        {"£", "pound", "pounds", "", "integer", "penny", "pence", "integer"},
        {"¥", "yen", "yen", "", "integer", "sen", "sen", "integer"},
        {"₹", "rupee", "rupees", "", "integer", "paisa", "paise", "integer"},
    };
    // In order: the word after the hour, its form after one, the word for a full hour, the word
    // for the zero in minutes below ten, and the word after the minutes. So 5:00 takes "o'clock"
    // and 5:05 takes "oh".
    en.clock = {"", "", "o'clock", "oh", ""};
    en.meridiem = true;
    // Gives both the order and the separator of dates in digits. 3/4/2000 is March 4 here, but 3
    // April under the "d/m/y" of French and Spanish.
    en.numericDate = "m/d/y";
    en.monthNames = true;
    en.months = {"january", "february", "march", "april", "may", "june", "july", "august", "september", "october", "november", "december"};
    // Each part names a field, the text before it and the text after it, in spoken order. The
    // comma is a part of its own, between day and year.
    en.dateLayout = {{"month", "", ""}, {"day", " ", ""}, {"comma", "", ""}, {"year", " ", ""}};
    en.units = englishUnits();
    en.plus = "plus";
    en.phoneGroups = ",";
    // The words for @ . / : & + - _ ~ in that order; every language gives all nine.
    en.address = {"at", "dot", "slash", "colon", "ampersand", "plus", "dash", "underscore", "tilde"};
    en.abbreviations = englishAbbreviations();
    // This stores a copy, so fields set on the local after this line would be lost.
    all["en"] = en;

    Language de;
    de.code = "de";
    de.groupSeparators = {".", narrowNbsp, nbsp, " "};
    de.decimalMark = ",";
    // The point is also a group separator above, so it has two roles: it groups in "1.234" and
    // marks the decimal in "1.5".
    de.pointReadsAsDecimal = true;
    de.minus = "minus";
    de.percent = "Prozent";
    // Joins the two amounts of a price, as in "drei Euro und zwanzig Cent".
    de.minorConnector = "und";
    // The tags follow the noun's gender. Neuter Pfund shares the masculine tag because both
    // genders say "ein"; Rupie needs "eine" and so the feminine one.
    de.currencies = {
        {"$", "Dollar", "Dollar", "", "integer_masculine", "Cent", "Cent", "integer_masculine"},
        {"€", "Euro", "Euro", "", "integer_masculine", "Cent", "Cent", "integer_masculine"},
        {"£", "Pfund", "Pfund", "", "integer_masculine", "Penny", "Pence", "integer_masculine"},
        {"¥", "Yen", "Yen", "", "integer_masculine", "Sen", "Sen", "integer_masculine"},
        {"₹", "Rupie", "Rupien", "", "integer_feminine", "Paisa", "Paise", "integer_masculine"},
    };
    de.clock = {"Uhr", "", "", "", ""};
    de.numericDate = "d.m.y";
    de.months = {"Januar", "Februar", "März", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober", "November", "Dezember"};
    de.dateLayout = {{"day", "", ""}, {"month", " ", ""}, {"year", " ", ""}};
    // Goes together with the gendered tags in the currency rows: the languages that set it use
    // "integer_masculine" and "integer_feminine", and the others use plain "integer".
    de.genderedNumbers = true;
    de.units = unitsOf({{"Kilometer", "Kilometer"}, {"Meter", "Meter"}, {"Zentimeter", "Zentimeter"}, {"Millimeter", "Millimeter"},
                        {"Kilogramm", "Kilogramm"}, {"Gramm", "Gramm"}, {"Milligramm", "Milligramm"}, {"Liter", "Liter"},
                        {"Milliliter", "Milliliter"}, {"Kilometer pro Stunde", "Kilometer pro Stunde"},
                        {"Grad Celsius", "Grad Celsius"}, {"Grad Fahrenheit", "Grad Fahrenheit"},
                        {"Stunde", "Stunden", true}, {"Minute", "Minuten", true}, {"Sekunde", "Sekunden", true}});
    de.plus = "plus";
    de.phoneGroups = ",";
    de.address = {"ät", "Punkt", "Schrägstrich", "Doppelpunkt", "und", "plus", "Bindestrich", "Unterstrich", "Tilde"};
    // A third value of true limits the entry to a place before a number, as in "Nr. 5". Spellings
    // with and without the inner space are separate entries.
    de.abbreviations = {{"z.B.", "zum Beispiel"},  {"z. B.", "zum Beispiel"},    {"d.h.", "das heißt"},
                        {"d. h.", "das heißt"},    {"usw.", "und so weiter"},    {"bzw.", "beziehungsweise"},
                        {"ca.", "circa"},          {"Dr.", "Doktor"},            {"Prof.", "Professor"},
                        {"Nr.", "Nummer", true},   {"Str.", "Straße"},           {"u.a.", "unter anderem"},
                        {"evtl.", "eventuell"},    {"inkl.", "inklusive"},       {"ggf.", "gegebenenfalls"}};
    all["de"] = de;

    Language fr;
    fr.code = "fr";
    fr.groupSeparators = {narrowNbsp, nbsp, " ", "."};
    fr.decimalMark = ",";
    fr.pointReadsAsDecimal = true;
    fr.minus = "moins";
    fr.percent = "pour cent";
    fr.minorConnector = "et";
    // The million form is written out in each row because the preposition depends on the noun:
    // "d'euros" but "de dollars".
    fr.currencies = {
        {"$", "dollar", "dollars", "de dollars", "integer_masculine", "cent", "cents", "integer_masculine"},
        {"€", "euro", "euros", "d'euros", "integer_masculine", "centime", "centimes", "integer_masculine"},
        {"£", "livre", "livres", "de livres", "integer_feminine", "penny", "pence", "integer_masculine"},
        {"¥", "yen", "yens", "de yens", "integer_masculine", "sen", "sens", "integer_masculine"},
        {"₹", "roupie", "roupies", "de roupies", "integer_feminine", "paisa", "paise", "integer_masculine"},
    };
    // French alone fills the second word, since one o'clock is "une heure" and later hours take
    // "heures".
    fr.clock = {"heures", "heure", "", "", ""};
    fr.numericDate = "d/m/y";
    fr.months = {"janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août", "septembre", "octobre", "novembre", "décembre"};
    fr.dateLayout = {{"day", "", ""}, {"month", " ", ""}, {"year", " ", ""}};
    fr.genderedNumbers = true;
    fr.units = unitsOf({{"kilomètre", "kilomètres"}, {"mètre", "mètres"}, {"centimètre", "centimètres"},
                        {"millimètre", "millimètres"}, {"kilogramme", "kilogrammes"}, {"gramme", "grammes"},
                        {"milligramme", "milligrammes"}, {"litre", "litres"}, {"millilitre", "millilitres"},
                        {"kilomètre par heure", "kilomètres par heure"}, {"degré Celsius", "degrés Celsius"},
                        {"degré Fahrenheit", "degrés Fahrenheit"}, {"heure", "heures", true}, {"minute", "minutes", true},
                        {"seconde", "secondes", true}},
                       "de");
    // French uses the plural only from two upwards, so 1,5 l is "litre", not "litres".
    fr.singularBelowTwo = true;
    fr.plus = "plus";
    fr.phoneGroups = ",";
    fr.address = {"arobase", "point", "barre oblique", "deux-points", "et", "plus", "tiret", "tiret bas", "tilde"};
    fr.abbreviations = {{"M.", "Monsieur"},   {"MM.", "Messieurs"},        {"Mme", "Madame"},
                        {"Mlle", "Mademoiselle"}, {"Dr", "docteur"},       {"Pr", "professeur"},
                        {"etc.", "et cetera"}, {"p. ex.", "par exemple"}, {"c.-à-d.", "c'est-à-dire"},
                        {"av.", "avenue"},     {"bd", "boulevard"},        {"n°", "numéro", true},
                        {"N°", "numéro", true}};
    all["fr"] = fr;

    Language es;
    es.code = "es";
    es.groupSeparators = {".", narrowNbsp, nbsp, " "};
    es.decimalMark = ",";
    es.pointReadsAsDecimal = true;
    es.minus = "menos";
    es.percent = "por ciento";
    es.minorConnector = "con";
    // ₹ is the only row in any language whose smaller coin takes the feminine tag as well, because
    // paisa is feminine in Spanish.
    es.currencies = {
        {"$", "dólar", "dólares", "de dólares", "integer_masculine", "centavo", "centavos", "integer_masculine"},
        {"€", "euro", "euros", "de euros", "integer_masculine", "céntimo", "céntimos", "integer_masculine"},
        {"£", "libra", "libras", "de libras", "integer_feminine", "penique", "peniques", "integer_masculine"},
        {"¥", "yen", "yenes", "de yenes", "integer_masculine", "sen", "sen", "integer_masculine"},
        {"₹", "rupia", "rupias", "de rupias", "integer_feminine", "paisa", "paisas", "integer_feminine"},
    };
    // The first word is a conjunction here: "las cinco y diez" for 5:10, with "en punto" on the
    // full hour.
    es.clock = {"y", "", "en punto", "", ""};
    es.numericDate = "d/m/y";
    es.months = {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre", "octubre", "noviembre", "diciembre"};
    // The joining " de " belongs to the part that follows it, giving "3 de marzo de" and then the
    // year.
    es.dateLayout = {{"day", "", ""}, {"month", " de ", ""}, {"year", " de ", ""}};
    es.genderedNumbers = true;
    // Only hora is marked feminine; minuto and segundo are masculine, unlike their German and
    // French counterparts.
    es.units = unitsOf({{"kilómetro", "kilómetros"}, {"metro", "metros"}, {"centímetro", "centímetros"},
                        {"milímetro", "milímetros"}, {"kilogramo", "kilogramos"}, {"gramo", "gramos"},
                        {"miligramo", "miligramos"}, {"litro", "litros"}, {"mililitro", "mililitros"},
                        {"kilómetro por hora", "kilómetros por hora"}, {"grado Celsius", "grados Celsius"},
                        {"grado Fahrenheit", "grados Fahrenheit"}, {"hora", "horas", true}, {"minuto", "minutos"},
                        {"segundo", "segundos"}},
                       "de");
    es.plus = "más";
    es.phoneGroups = ",";
    es.address = {"arroba", "punto", "barra", "dos puntos", "y", "más", "guion", "guion bajo", "tilde"};
    es.abbreviations = {{"Sr.", "señor"},       {"Sra.", "señora"},     {"Srta.", "señorita"},  {"Dr.", "doctor"},
                        {"Dra.", "doctora"},    {"Ud.", "usted"},       {"Uds.", "ustedes"},    {"etc.", "etcétera"},
                        {"p. ej.", "por ejemplo"}, {"Avda.", "avenida"}, {"núm.", "número", true}, {"pág.", "página"}};
    all["es"] = es;

    Language hi;
    hi.code = "hi";
    hi.groupSeparators = {","};
    hi.decimalMark = ".";
    // After the last three digits, groups have two digits: 12,34,567 is 1234567.
    hi.indianGrouping = true;
    hi.minus = "ऋण";
    hi.percent = "प्रतिशत";
    hi.currencies = {
        {"$", "डॉलर", "डॉलर", "", "integer", "सेंट", "सेंट", "integer"},
        {"€", "यूरो", "यूरो", "", "integer", "सेंट", "सेंट", "integer"},
        {"£", "पाउंड", "पाउंड", "", "integer", "पेंस", "पेंस", "integer"},
        {"¥", "येन", "येन", "", "integer", "सेन", "सेन", "integer"},
        {"₹", "रुपया", "रुपये", "", "integer", "पैसा", "पैसे", "integer"},
    };
    // The word after the hour changes with the minutes: बजकर when they follow, closed by मिनट, and
    // बजे on the full hour.
    hi.clock = {"बजकर", "", "बजे", "", "मिनट"};
    hi.months = {"जनवरी", "फ़रवरी", "मार्च", "अप्रैल", "मई", "जून", "जुलाई", "अगस्त", "सितंबर", "अक्टूबर", "नवंबर", "दिसंबर"};
    hi.dateLayout = {{"day", "", ""}, {"month", " ", ""}, {"year", " ", ""}};
    hi.units = unitsOf({{"किलोमीटर", "किलोमीटर"}, {"मीटर", "मीटर"}, {"सेंटीमीटर", "सेंटीमीटर"}, {"मिलीमीटर", "मिलीमीटर"},
                        {"किलोग्राम", "किलोग्राम"}, {"ग्राम", "ग्राम"}, {"मिलीग्राम", "मिलीग्राम"}, {"लीटर", "लीटर"},
                        {"मिलीलीटर", "मिलीलीटर"}, {"किलोमीटर प्रति घंटा", "किलोमीटर प्रति घंटा"},
                        {"डिग्री सेल्सियस", "डिग्री सेल्सियस"}, {"डिग्री फ़ारेनहाइट", "डिग्री फ़ारेनहाइट"}, {"घंटा", "घंटे"},
                        {"मिनट", "मिनट"}, {"सेकंड", "सेकंड"}});
    hi.plus = "प्लस";
    hi.phoneGroups = ",";
    hi.address = {"एट", "डॉट", "स्लैश", "कोलन", "एंड", "प्लस", "डैश", "अंडरस्कोर", "टिल्ड"};
    hi.abbreviations = {{"डॉ.", "डॉक्टर"}, {"प्रो.", "प्रोफ़ेसर"}, {"सं.", "संख्या", true},
                        {"Dr.", "डॉक्टर"}, {"Mr.", "मिस्टर"},    {"Mrs.", "मिसेज़"}};
    all["hi"] = hi;

    Language ja;
    ja.code = "ja";
    // Japanese and Chinese are written without spaces between words, so these two turn spacing
    // off.
    ja.spaced = false;
    ja.groupSeparators = {","};
    ja.decimalMark = ".";
    ja.minus = "マイナス";
    ja.percent = "パーセント";
    ja.currencies = {
        {"$", "ドル", "ドル", "", "integer", "セント", "セント", "integer"},
        {"€", "ユーロ", "ユーロ", "", "integer", "セント", "セント", "integer"},
        {"£", "ポンド", "ポンド", "", "integer", "ペンス", "ペンス", "integer"},
        {"¥", "円", "円", "", "integer", "銭", "銭", "integer"},
        {"₹", "ルピー", "ルピー", "", "integer", "パイサ", "パイサ", "integer"},
    };
    ja.clock = {"時", "", "", "", "分"};
    ja.yearMonthDay = true;
    // The texts sit after the fields, as 年, 月 and 日 follow their numbers. No month names are set,
    // since a month is its number with 月.
    ja.dateLayout = {{"year", "", "年"}, {"month", "", "月"}, {"day", "", "日"}};
    // °C and °F share the word 度, so only 摂氏 or 華氏 ahead of the number tells them apart. Speed is
    // split likewise, with 時速 before the number and キロメートル after it.
    ja.units = unitsOf({{"キロメートル", "キロメートル"}, {"メートル", "メートル"}, {"センチメートル", "センチメートル"},
                        {"ミリメートル", "ミリメートル"}, {"キログラム", "キログラム"}, {"グラム", "グラム"},
                        {"ミリグラム", "ミリグラム"}, {"リットル", "リットル"}, {"ミリリットル", "ミリリットル"},
                        {"キロメートル", "キロメートル", false, "時速"}, {"度", "度", false, "摂氏"},
                        {"度", "度", false, "華氏"}, {"時間", "時間"}, {"分", "分"}, {"秒", "秒"}});
    ja.plus = "プラス";
    // Said between the groups of a phone number; the other languages put a comma there, full-width
    // in Chinese.
    ja.phoneGroups = "の";
    ja.address = {"アット", "ドット", "スラッシュ", "コロン", "アンド", "プラス", "ハイフン", "アンダースコア", "チルダ"};
    ja.abbreviations = {{"㈱", "株式会社"}, {"(株)", "株式会社"}, {"㈲", "有限会社"}, {"(有)", "有限会社"},
                        {"No.", "ナンバー", true}};
    all["ja"] = ja;

    Language zh;
    zh.code = "zh";
    zh.spaced = false;
    zh.groupSeparators = {","};
    zh.decimalMark = ".";
    zh.minus = "负";
    zh.percent = "百分之";
    // Chinese says the percent word ahead of the number: 5% is 百分之五.
    zh.percentFirst = true;
    // ¥ is the yuan, with 角 and 分 below it (read by the classifier itself).
    zh.currencies = {
        {"$", "美元", "美元", "", "integer", "美分", "美分", "integer"},
        {"€", "欧元", "欧元", "", "integer", "欧分", "欧分", "integer"},
        {"£", "英镑", "英镑", "", "integer", "便士", "便士", "integer"},
        {"¥", "元", "元", "", "integer", "分", "分", "integer"},
        {"₹", "卢比", "卢比", "", "integer", "派萨", "派萨", "integer"},
    };
    // 零 stands for the zero of minutes below ten, so 5:05 is 五点零五分.
    zh.clock = {"点", "", "", "零", "分"};
    zh.yearMonthDay = true;
    zh.dateLayout = {{"year", "", "年"}, {"month", "", "月"}, {"day", "", "日"}};
    zh.units = unitsOf({{"公里", "公里"}, {"米", "米"}, {"厘米", "厘米"}, {"毫米", "毫米"}, {"千克", "千克"}, {"克", "克"},
                        {"毫克", "毫克"}, {"升", "升"}, {"毫升", "毫升"}, {"公里每小时", "公里每小时"},
                        {"摄氏度", "摄氏度"}, {"华氏度", "华氏度"}, {"小时", "小时"}, {"分钟", "分钟"}, {"秒", "秒"}});
    // Two before a unit is 两, not the counting form 二: 2 km is 两公里.
    zh.twoBeforeUnits = "两";
    zh.plus = "加";
    zh.phoneGroups = "，";
    zh.address = {"艾特", "点", "斜杠", "冒号", "和", "加", "横杠", "下划线", "波浪号"};
    zh.abbreviations = {{"No.", "编号", true}, {"etc.", "等等"}, {"vs.", "对"}};
    all["zh"] = zh;
    return all;
}

}  // namespace

// The code must match exactly; an unknown one throws instead of falling back to another language.
// The map is static and const, so the returned reference stays valid until the program ends, and
// its first construction is thread-safe.
const Language& language(const std::string& code) {
    static const std::map<std::string, Language> all = build();
    auto found = all.find(code);
    if (found == all.end()) throw std::runtime_error("no language " + code);
    return found->second;
}

const std::vector<std::string>& languageCodes() {
    // Kept by hand beside build(). A code listed here but not built there makes language() throw,
    // while one built but not listed is missed by callers that loop over this list.
    static const std::vector<std::string> codes = {"de", "en", "es", "fr", "hi", "ja", "zh"};
    return codes;
}

}  // namespace grammars
