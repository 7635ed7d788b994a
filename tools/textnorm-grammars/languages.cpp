#include "languages.hpp"

#include <map>
#include <stdexcept>

namespace grammars {
namespace {

const std::string nbsp = "\u00a0";
const std::string narrowNbsp = "\u202f";

std::map<std::string, Language> build() {
    std::map<std::string, Language> all;

    Language en;
    en.code = "en";
    en.groupSeparators = {","};
    en.decimalMark = ".";
    en.minus = "minus";
    en.percent = "percent";
    en.yearsAlone = true;
    en.currencies = {
        {"$", "dollar", "dollars", "", "integer", "cent", "cents", "integer"},
        {"€", "euro", "euros", "", "integer", "cent", "cents", "integer"},
        {"£", "pound", "pounds", "", "integer", "penny", "pence", "integer"},
        {"¥", "yen", "yen", "", "integer", "sen", "sen", "integer"},
        {"₹", "rupee", "rupees", "", "integer", "paisa", "paise", "integer"},
    };
    all["en"] = en;

    Language de;
    de.code = "de";
    de.groupSeparators = {".", narrowNbsp, nbsp, " "};
    de.decimalMark = ",";
    de.pointReadsAsDecimal = true;
    de.minus = "minus";
    de.percent = "Prozent";
    de.minorConnector = "und";
    de.currencies = {
        {"$", "Dollar", "Dollar", "", "integer_masculine", "Cent", "Cent", "integer_masculine"},
        {"€", "Euro", "Euro", "", "integer_masculine", "Cent", "Cent", "integer_masculine"},
        {"£", "Pfund", "Pfund", "", "integer_masculine", "Penny", "Pence", "integer_masculine"},
        {"¥", "Yen", "Yen", "", "integer_masculine", "Sen", "Sen", "integer_masculine"},
        {"₹", "Rupie", "Rupien", "", "integer_feminine", "Paisa", "Paise", "integer_masculine"},
    };
    all["de"] = de;

    Language fr;
    fr.code = "fr";
    fr.groupSeparators = {narrowNbsp, nbsp, " ", "."};
    fr.decimalMark = ",";
    fr.pointReadsAsDecimal = true;
    fr.minus = "moins";
    fr.percent = "pour cent";
    fr.minorConnector = "et";
    fr.currencies = {
        {"$", "dollar", "dollars", "de dollars", "integer_masculine", "cent", "cents", "integer_masculine"},
        {"€", "euro", "euros", "d'euros", "integer_masculine", "centime", "centimes", "integer_masculine"},
        {"£", "livre", "livres", "de livres", "integer_feminine", "penny", "pence", "integer_masculine"},
        {"¥", "yen", "yens", "de yens", "integer_masculine", "sen", "sens", "integer_masculine"},
        {"₹", "roupie", "roupies", "de roupies", "integer_feminine", "paisa", "paise", "integer_masculine"},
    };
    all["fr"] = fr;

    Language es;
    es.code = "es";
    es.groupSeparators = {".", narrowNbsp, nbsp, " "};
    es.decimalMark = ",";
    es.pointReadsAsDecimal = true;
    es.minus = "menos";
    es.percent = "por ciento";
    es.minorConnector = "con";
    es.currencies = {
        {"$", "dólar", "dólares", "de dólares", "integer_masculine", "centavo", "centavos", "integer_masculine"},
        {"€", "euro", "euros", "de euros", "integer_masculine", "céntimo", "céntimos", "integer_masculine"},
        {"£", "libra", "libras", "de libras", "integer_feminine", "penique", "peniques", "integer_masculine"},
        {"¥", "yen", "yenes", "de yenes", "integer_masculine", "sen", "sen", "integer_masculine"},
        {"₹", "rupia", "rupias", "de rupias", "integer_feminine", "paisa", "paisas", "integer_feminine"},
    };
    all["es"] = es;

    Language hi;
    hi.code = "hi";
    hi.groupSeparators = {","};
    hi.decimalMark = ".";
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
    all["hi"] = hi;

    Language ja;
    ja.code = "ja";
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
    all["ja"] = ja;

    Language zh;
    zh.code = "zh";
    zh.spaced = false;
    zh.groupSeparators = {","};
    zh.decimalMark = ".";
    zh.minus = "负";
    zh.percent = "百分之";
    zh.percentFirst = true;
    // ¥ is the yuan, with 角 and 分 below it (read by the classifier itself).
    zh.currencies = {
        {"$", "美元", "美元", "", "integer", "美分", "美分", "integer"},
        {"€", "欧元", "欧元", "", "integer", "欧分", "欧分", "integer"},
        {"£", "英镑", "英镑", "", "integer", "便士", "便士", "integer"},
        {"¥", "元", "元", "", "integer", "分", "分", "integer"},
        {"₹", "卢比", "卢比", "", "integer", "派萨", "派萨", "integer"},
    };
    all["zh"] = zh;
    return all;
}

}  // namespace

const Language& language(const std::string& code) {
    static const std::map<std::string, Language> all = build();
    auto found = all.find(code);
    if (found == all.end()) throw std::runtime_error("no language " + code);
    return found->second;
}

const std::vector<std::string>& languageCodes() {
    static const std::vector<std::string> codes = {"de", "en", "es", "fr", "hi", "ja", "zh"};
    return codes;
}

}  // namespace grammars
