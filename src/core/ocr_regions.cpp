/*
 * Holds the region alias tables, the v16 group rows and the token clean-up used to look up a
 * region name, plus RegionIdTable, which maps region codes to class-id lists in insertion order. A
 * token is lower-cased and stripped by ascii_lower_strip, squeezed by squeeze_token and then
 * matched against an alias key. A table is filled through add or merge and finished with
 * add_groups, which derives group codes from the codes already present. entries_ keeps insertion
 * order, while index_ maps each code to its position in entries_.
 */
#include "core/ocr_regions.hpp"

#include <algorithm>
#include <set>

namespace ov::ocr {
namespace {

// key -> code, grouped by code.
constexpr RegionAlias kAliasesV16[] = {
    {"eup", "euplus"}, {"euplus", "euplus"}, {"europe", "euplus"}, {"european", "euplus"}, {"europeplus", "euplus"},
    {"eu", "eu"},
    {"asia", "asia"},
    {"africa", "africa"},
    {"oceania", "oceania"},
    {"ussr", "exussr"}, {"exussr", "exussr"},
    {"southamerica", "southamerica"}, {"sa_group", "southamerica"}, {"latinamerica", "southamerica"},
    {"na", "na"}, {"northamerica", "na"}, {"northamerican", "na"},
    {"kr", "korea"}, {"korea", "korea"}, {"korean", "korea"}, {"southkorea", "korea"}, {"korearepublic", "korea"}, {"kor", "korea"}, {"krkr", "korea"},
    {"cn", "china"}, {"china", "china"}, {"chinese", "china"}, {"chinacn", "china"}, {"chn", "china"},
    {"jp", "japan"}, {"japan", "japan"}, {"japanese", "japan"}, {"jpn", "japan"},
    {"univ", "univ"}, {"universal", "univ"}, {"all", "univ"}, {"global", "univ"}, {"world", "univ"},
    {"ad", "euad"}, {"andorra", "euad"},
    {"al", "eual"}, {"albania", "eual"},
    {"at", "euat"}, {"austria", "euat"},
    {"ax", "euax"}, {"aland", "euax"},
    {"ba", "euba"}, {"bosnia", "euba"}, {"bosniaandherzegovina", "euba"},
    {"be", "eube"}, {"belgium", "eube"},
    {"bg", "eubg"}, {"bulgaria", "eubg"},
    {"ch", "euch"}, {"switzerland", "euch"},
    {"cy", "eucy"}, {"cyprus", "eucy"},
    {"cz", "eucz"}, {"czechrepublic", "eucz"}, {"czechia", "eucz"},
    {"de", "eude"}, {"germany", "eude"}, {"deutschland", "eude"},
    {"dk", "eudk"}, {"denmark", "eudk"},
    {"es", "eues"}, {"spain", "eues"},
    {"fi", "eufi"}, {"finland", "eufi"},
    {"fr", "eufr"}, {"france", "eufr"},
    {"gr", "eugr"}, {"greece", "eugr"},
    {"hr", "euhr"}, {"croatia", "euhr"},
    {"hu", "euhu"}, {"hungary", "euhu"},
    {"ie", "euie"}, {"ireland", "euie"},
    {"is", "euis"}, {"iceland", "euis"},
    {"it", "euit"}, {"italy", "euit"},
    {"li", "euli"}, {"liechtenstein", "euli"},
    {"lu", "eulu"}, {"luxembourg", "eulu"},
    {"mc", "eumc"}, {"monaco", "eumc"},
    {"me", "eume"}, {"montenegro", "eume"},
    {"mk", "eumk"}, {"macedonia", "eumk"}, {"northmacedonia", "eumk"},
    {"mt", "eumt"}, {"malta", "eumt"},
    {"nl", "eunl"}, {"netherlands", "eunl"},
    {"no", "euno"}, {"norway", "euno"},
    {"pl", "eupl"}, {"poland", "eupl"},
    {"pt", "eupt"}, {"portugal", "eupt"},
    {"ro", "euro"}, {"romania", "euro"},
    {"rs", "eurs"}, {"serbia", "eurs"},
    {"se", "euse"}, {"sweden", "euse"},
    {"si", "eusi"}, {"slovenia", "eusi"},
    {"sk", "eusk"}, {"slovakia", "eusk"},
    {"sm", "eusm"}, {"sanmarino", "eusm"},
    {"am", "exussram"}, {"armenia", "exussram"},
    {"az", "exussraz"}, {"azerbaijan", "exussraz"},
    {"by", "exussrby"}, {"belarus", "exussrby"},
    {"ee", "exussree"}, {"estonia", "exussree"},
    {"ge", "exussrge"}, {"georgia", "exussrge"},
    {"kg", "exussrkg"}, {"kyrgyzstan", "exussrkg"},
    {"kz", "exussrkz"}, {"kazakhstan", "exussrkz"},
    {"lt", "exussrlt"}, {"lithuania", "exussrlt"},
    {"lv", "exussrlv"}, {"latvia", "exussrlv"},
    {"md", "exussrmd"}, {"moldova", "exussrmd"},
    {"ru", "exussrru"}, {"russia", "exussrru"}, {"rus", "exussrru"},
    {"su", "exussrsu"},
    {"tj", "exussrtj"}, {"tajikistan", "exussrtj"},
    {"ua", "exussrua"}, {"ukraine", "exussrua"},
    {"uz", "exussruz"}, {"uzbekistan", "exussruz"},
    {"ae", "asiaae"}, {"uae", "asiaae"}, {"unitedarabemirates", "asiaae"},
    {"bh", "asiabh"}, {"bahrain", "asiabh"},
    {"id", "asiaid"}, {"indonesia", "asiaid"},
    {"il", "asiail"}, {"israel", "asiail"},
    {"iq", "asiaiq"}, {"iraq", "asiaiq"},
    {"ir", "asiair"}, {"iran", "asiair"},
    {"kh", "asiakh"}, {"cambodia", "asiakh"},
    {"la", "asiala"}, {"laos", "asiala"},
    {"mn", "asiamn"}, {"mongolia", "asiamn"},
    {"my", "asiamy"}, {"malaysia", "asiamy"},
    {"ps", "asiaps"}, {"palestine", "asiaps"},
    {"qa", "asiaqa"}, {"qatar", "asiaqa"},
    {"sa", "asiasa"}, {"saudiarabia", "asiasa"},
    {"sg", "asiasg"}, {"singapore", "asiasg"},
    {"th", "asiath"}, {"thailand", "asiath"},
    {"tr", "asiatr"}, {"turkey", "asiatr"}, {"turkiye", "asiatr"},
    {"vn", "asiavn"}, {"vietnam", "asiavn"},
    {"eg", "africaeg"}, {"egypt", "africaeg"},
    {"ma", "africama"}, {"morocco", "africama"},
    {"au", "oceaniaau"}, {"australia", "oceaniaau"},
    {"nz", "oceanianz"}, {"newzealand", "oceanianz"},
    {"gb", "ukuk"}, {"uk", "ukuk"}, {"unitedkingdom", "ukuk"}, {"britain", "ukuk"}, {"greatbritain", "ukuk"},
    {"gg", "ukgg"}, {"guernsey", "ukgg"},
    {"gi", "ukgi"}, {"gibraltar", "ukgi"},
    {"je", "ukje"}, {"jersey", "ukje"},
    {"us", "northamericaus"}, {"usa", "northamericaus"}, {"unitedstates", "northamericaus"}, {"america", "northamericaus"},
    {"ca", "northamericaca"}, {"canada", "northamericaca"},
    {"mx", "northamericamx"}, {"mexico", "northamericamx"},
    {"ar", "southamericaar"}, {"argentina", "southamericaar"},
    {"br", "southamericabr"}, {"brazil", "southamericabr"},
    {"hk", "chinahk"}, {"hongkong", "chinahk"},
};

// In this older set, "eu" maps to "euplus" rather than to a code of its own, and the Korea code is
// "kor". Both arrays are constexpr, so the spans returned below point at static storage.
constexpr RegionAlias kAliasesV15[] = {
    {"kr", "kor"}, {"kor", "kor"}, {"korea", "kor"}, {"korean", "kor"}, {"korearepublic", "kor"},
    {"eup", "euplus"}, {"euplus", "euplus"}, {"eu", "euplus"}, {"europe", "euplus"}, {"european", "euplus"}, {"europeplus", "euplus"},
    {"na", "na"}, {"northamerica", "na"}, {"northamerican", "na"},
    {"cn", "china"}, {"china", "china"}, {"chinese", "china"},
    {"univ", "univ"}, {"universal", "univ"}, {"all", "univ"}, {"global", "univ"}, {"world", "univ"},
};

// Built once, on the first call. RegionGroup holds a std::vector, so these rows cannot be a
// constexpr array like the alias tables, and the returned reference stays valid for the rest of
// the program. The "eu" row leaves out "euplus" and "eu" itself, so that group gathers only the
// longer eu codes.
const std::vector<RegionGroup> &groups_v16() {
    static const std::vector<RegionGroup> rows = {
        {"eu", "eu", {"euplus", "eu"}},
        {"exussr", "exussr", {"exussr"}},
        {"asia", "asia", {"asia"}},
        {"africa", "africa", {"africa"}},
        {"oceania", "oceania", {"oceania"}},
        {"southamerica", "southamerica", {"southamerica"}},
        {"uk", "uk", {"uk"}},
    };
    return rows;
}

// Matches the ASCII characters that str.strip() treats as whitespace: space, tab through carriage
// return, and the separators 0x1c to 0x1f.
bool is_py_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

// Spans over the static arrays, valid for the whole program.
std::span<const RegionAlias> region_aliases_v16() { return kAliasesV16; }
std::span<const RegionAlias> region_aliases_v15() { return kAliasesV15; }
std::span<const RegionGroup> region_groups_v16() { return groups_v16(); }

bool ascii_lower_strip(std::string_view text, std::string &out) {
    // Any byte of 0x80 or more rejects the text before out is touched, so out keeps its previous
    // value.
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    size_t b = 0, e = text.size();
    while (b < e && is_py_space(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && is_py_space(static_cast<unsigned char>(text[e - 1]))) --e;
    // Strips both ends first, then lower-cases only A to Z; for example, "  EU-Plus\t" becomes
    // "eu-plus".
    out.assign(text.substr(b, e - b));
    for (auto &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return true;
}

// "eu-plus" becomes "euplus". With plus_word, "eu+" also becomes "euplus"; without it, "eu+" stays
// as it is.
std::string squeeze_token(std::string_view text, bool plus_word) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '_' || c == ' ' || c == '-') continue;
        if (plus_word && c == '+') {
            out += "plus";
            continue;
        }
        out += c;
    }
    return out;
}

// The returned pointer points into entries_ and stays valid only until a later add appends to
// entries_, which may reallocate it.
const ClassIds *RegionIdTable::find(const std::string &code) const {
    auto it = index_.find(code);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// index_ records the position the entry is about to take, so find can reach it in entries_.
void RegionIdTable::add(std::string code, ClassIds ids) {
    index_.emplace(code, entries_.size());
    entries_.emplace_back(std::move(code), std::move(ids));
}

// For have [9,2] and ids [2,5], the entry becomes [2,5,9]; an existing entry keeps its place in
// entries_.
void RegionIdTable::merge(std::string code, const ClassIds &ids) {
    auto it = index_.find(code);
    if (it == index_.end()) {
        add(std::move(code), ids);
        return;
    }
    ClassIds &have = entries_[it->second].second;
    std::set<int64_t> all(have.begin(), have.end());
    all.insert(ids.begin(), ids.end());
    have.assign(all.begin(), all.end());
}

// A group code that is already present is never rebuilt. Members are keys that start with the
// prefix, are strictly longer than it, and are not listed in never. For example, euat [5,7] and
// eude [7,9] give eu [5,7,9] when "eu" is absent. A row whose members carry no ids adds nothing.
// add runs only after the inner scan, so entries_ grows between rows, never while it is being
// iterated.
void RegionIdTable::add_groups(std::span<const RegionGroup> groups) {
    for (const auto &g : groups) {
        if (contains(g.code)) continue;
        const std::string_view prefix(g.prefix);
        std::set<int64_t> ids;
        for (const auto &[key, list] : entries_) {
            if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
            if (std::find(g.never.begin(), g.never.end(), std::string_view(key)) != g.never.end())
                continue;
            ids.insert(list.begin(), list.end());
        }
        if (!ids.empty()) add(g.code, ClassIds(ids.begin(), ids.end()));
    }
}

// Copies the keys, leaving entries_ in insertion order.
std::vector<std::string> RegionIdTable::sorted_keys() const {
    std::vector<std::string> keys;
    keys.reserve(entries_.size());
    for (const auto &e : entries_) keys.push_back(e.first);
    // UTF-8 byte order is code-point order.
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace ov::ocr
