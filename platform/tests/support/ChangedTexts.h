#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace korvana::platform::testing {

/// Texts near a given one, each changed at a few random places (a byte
/// replaced, inserted or removed, taken from `alphabet`): the same changes in
/// every run for the same seed, for tests that compare two readers of
/// hostile input.
class ChangedTexts {
public:
    ChangedTexts(std::uint32_t seed, std::string alphabet) : random_(seed), alphabet_(std::move(alphabet)) {}

    /// `text` changed at one to `mostChanges` places.
    std::string changed(std::string text, int mostChanges)
    {
        const int changes = 1 + static_cast<int>(random_() % static_cast<unsigned>(mostChanges));
        for (int change = 0; change < changes && !text.empty(); ++change) {
            const std::size_t at = random_() % text.size();
            const char byte = alphabet_[random_() % alphabet_.size()];
            switch (random_() % 3) {
            case 0: text[at] = byte; break;
            case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
            default: text.erase(at, 1); break;
            }
        }
        return text;
    }

private:
    std::mt19937 random_;
    const std::string alphabet_;
};

} // namespace korvana::platform::testing
