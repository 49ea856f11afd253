// Region codes of the plate readers: alias tables, group table, token
// clean-up and the merging of a model's per-region class-id lists.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ov::ocr {

struct RegionAlias {
    const char *key;   // normalised token
    const char *code;  // canonical region code
};

// v16 readers: 215 aliases onto 95 codes.
std::span<const RegionAlias> region_aliases_v16();
// v15 and v14 readers: 22 aliases onto 5 codes.
std::span<const RegionAlias> region_aliases_v15();

struct RegionGroup {
    const char *code;    // group code to synthesise
    const char *prefix;  // members start with it (and are longer)
    std::vector<std::string_view> never;  // keys that never join
};
// v16 group rows, in the order they are applied.
std::span<const RegionGroup> region_groups_v16();

// Drops '_', ' ' and '-' from an already lower-cased and stripped token;
// with plus_word every '+' becomes "plus".
std::string squeeze_token(std::string_view text, bool plus_word);

// Lower-case and strip for ASCII text, as str.lower().strip() does it.
// Returns false (and leaves out alone) when the text is not pure ASCII.
bool ascii_lower_strip(std::string_view text, std::string &out);

using ClassIds = std::vector<int64_t>;

// Ordered region code -> class ids, as a model's mappings end up.
class RegionIdTable {
public:
    bool contains(const std::string &code) const { return index_.count(code) != 0; }
    const ClassIds *find(const std::string &code) const;
    // Appends a code (must be new).
    void add(std::string code, ClassIds ids);
    // v16 merge rule: a new code keeps its list as given; a code seen before
    // gets the sorted union of both lists without repeats.
    void merge(std::string code, const ClassIds &ids);
    // v16 group synthesis over the current keys (rows applied in order, each
    // row seeing the groups of earlier rows).
    void add_groups(std::span<const RegionGroup> groups);
    const std::vector<std::pair<std::string, ClassIds>> &entries() const { return entries_; }
    // Keys in code-point order.
    std::vector<std::string> sorted_keys() const;

private:
    std::vector<std::pair<std::string, ClassIds>> entries_;
    std::unordered_map<std::string, size_t> index_;
};

}  // namespace ov::ocr
