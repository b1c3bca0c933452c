// The Prometheus text exposition format: families of samples, each family
// with its HELP and TYPE lines and all its samples together, label values
// escaped.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvina {

struct Family {
    std::string_view name;
    std::string_view type;  // "gauge" or "counter"
    std::string_view help;
};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

/// The samples of one scrape, grouped by family in the order each family
/// first received a sample; a family without samples is left out.
struct Exposition {
    std::vector<std::pair<const Family*, std::string>> families;
};

void add(Exposition& out, const Family& family, Labels labels, double value);
/// Integers are written exactly, also past 2^53 where a double would round.
void add(Exposition& out, const Family& family, Labels labels, std::uint64_t value);
void add(Exposition& out, const Family& family, Labels labels, bool value);

/// The whole text, ready to serve.
std::string text(const Exposition& out);

/// `value` as a label value between double quotes: backslash, double quote
/// and line feed escaped.
std::string escape_label_value(std::string_view value);

/// A sample value: the shortest decimal that reads back as `value`, and
/// NaN, +Inf or -Inf.
std::string format_value(double value);

}  // namespace tarvina
