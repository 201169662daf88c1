#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

// Words for the mistakes an operator makes in a configuration file: a key the
// reader does not know, a value it cannot use. Each becomes one log line;
// file text is escaped, so a value cannot write a line of its own.
class CConfigKeyCheck {
  public:
    // The known key closest to `key` (ignoring case) when it is close enough to
    // be a typo: at most two edits, and fewer than half the key's length. ""
    // when none is.
    static std::string NearestKey(const std::string& key, const std::vector<std::string>& known) {
        const std::string lower = Lower(key);
        std::string best;
        std::size_t bestDistance = 3;
        for (const std::string& candidate : known) {
            const std::size_t distance = EditDistance(lower, Lower(candidate));
            if (distance < bestDistance && distance * 2 < key.size()) {
                best = candidate;
                bestDistance = distance;
            }
        }
        return best;
    }

    // `file: unknown key "k", did you mean "known"?` (the hint only when one is close).
    static std::string UnknownKeyLine(const std::string& file, const std::string& key,
                                      const std::vector<std::string>& known) {
        std::string line = file + ": unknown key " + Quoted(key);
        const std::string nearest = NearestKey(key, known);
        if (!nearest.empty()) {
            line += ", did you mean \"" + nearest + "\"?";
        } else {
            line += ", ignored";
        }
        return line;
    }

    // `file: key "value" is <problem>, using the default <fallback>`.
    static std::string BadValueLine(const std::string& file, const std::string& key,
                                    const std::string& value, const std::string& problem,
                                    const std::string& fallback) {
        return file + ": " + key + " " + Quoted(value) + " is " + problem + ", using the default " +
               fallback;
    }

    // One UnknownKeyLine for each key of the unnamed section of a loaded SimpleIni
    // file that is not in `known` (ignoring case), in file order.
    template <class Ini>
    static std::vector<std::string> UnknownKeyLines(const Ini& ini, const std::string& file,
                                                    const std::vector<std::string>& known) {
        typename Ini::TNamesDepend keys;
        ini.GetAllKeys("", keys);
        keys.sort(typename Ini::Entry::LoadOrder());
        std::vector<std::string> lines;
        for (const auto& key : keys) {
            const std::string name = Lower(key.pItem);
            const bool isKnown = std::any_of(
                known.begin(), known.end(), [&](const std::string& k) { return Lower(k) == name; });
            if (!isKnown) {
                lines.push_back(UnknownKeyLine(file, key.pItem, known));
            }
        }
        return lines;
    }

    // One line for each named section of a loaded SimpleIni file whose keys
    // are read only from the unnamed section: the section's name and the keys
    // under it that are not read, in file order.
    template <class Ini>
    static std::vector<std::string> SectionLines(const Ini& ini, const std::string& file) {
        typename Ini::TNamesDepend sections;
        ini.GetAllSections(sections);
        sections.sort(typename Ini::Entry::LoadOrder());
        std::vector<std::string> lines;
        for (const auto& section : sections) {
            if (section.pItem[0] == '\0') {
                continue;
            }
            typename Ini::TNamesDepend keys;
            ini.GetAllKeys(section.pItem, keys);
            keys.sort(typename Ini::Entry::LoadOrder());
            std::string ignored;
            for (const auto& key : keys) {
                ignored += (ignored.empty() ? "" : ", ") + Quoted(key.pItem);
            }
            lines.push_back(
                file + ": section " + Quoted(std::string("[") + section.pItem + "]") +
                " is not read" +
                (ignored.empty() ? std::string() : ", its keys " + ignored + " ignored") +
                " (keys are read only above the first section)");
        }
        return lines;
    }

    // Levenshtein distance of two byte strings.
    static std::size_t EditDistance(const std::string& a, const std::string& b) {
        std::vector<std::size_t> row(b.size() + 1);
        for (std::size_t j = 0; j <= b.size(); ++j) {
            row[j] = j;
        }
        for (std::size_t i = 1; i <= a.size(); ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const std::size_t above = row[j];
                row[j] = std::min(
                    {row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0u : 1u)});
                diagonal = above;
            }
        }
        return row[b.size()];
    }

    // The text in double quotes, control characters, quotes and backslashes
    // escaped, cut at 64 bytes.
    static std::string Quoted(const std::string& text) {
        const std::size_t kMaxShown = 64;
        std::string out = "\"";
        for (std::size_t i = 0; i < text.size() && i < kMaxShown; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
                char escaped[8];
                std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
        if (text.size() > kMaxShown) {
            out += "...";
        }
        return out + "\"";
    }

  private:
    static std::string Lower(std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    }
};
