// The pure functions every store runs on what it is asked to write: normalising and
// validating records, cleaning texts, making tokens and server keys, and the stored
// form of a time. Both stores call them, so a value is accepted or refused in the
// same words whichever store runs. None of them touches storage or takes a lock.
//
// A refusal is always ErrInvalid naming the field ("invalid board id X1-Y"). A
// function that changes its record in place may leave it partly normalised when it
// fails; the caller discards it then.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/errors.h"
#include "store/records.h"

namespace velmora::store {

// Defaults, folding and checks of a game and its boards.
Status NormalizeGame(Game& g);
// Folds the id to lower case, trims title and text, and checks all three.
Status CleanAchievement(Achievement& a);
// The cleaned page text; empty means "no page".
Expected<std::string> CleanPage(std::string_view text);
// Cuts Text and Place to their lengths and stamps At.
void CleanChat(ChatLine& l);
bool ChatMatches(const ChatLine& l, const ChatFilter& f);
Status ValidatePlayerAction(PlayerAction& a, Time now);
Status ValidateModeration(Action& a);
Expected<std::string> CleanLabel(std::string_view label);
Expected<std::string> CleanReason(std::string_view reason, bool required);
// The handles to try for a website user name, in order (9999 of them).
std::vector<std::string> HandleCandidates(std::string_view userName);
// A new 8-character login token from the system's secure random source.
std::string NewToken();
// A new 32-character server key from the system's secure random source.
std::string NewServerKey();

using KeyDigest = std::array<std::uint8_t, 32>;
// SHA-256 of the key folded to upper case; keys are kept only in this form.
KeyDigest HashServerKey(std::string_view key);
// Compares two digests in time that does not depend on where they differ.
bool DigestEqual(const KeyDigest& a, const KeyDigest& b);

// The stored form of a time: UTC, cut to the millisecond; the zero time stays zero.
Time Stamp(Time t);

struct TurnDueTime {
  Time Due{};
  bool Forfeit = false;  // true: a turn runs out at Due; false: the match counts as abandoned
};
TurnDueTime TurnDue(const Game& g, Time now, Duration fallback);

// Whether a sorts before b among a game's recent awards (newest first).
bool AwardNewer(const Award& a, const Award& b);

// Text tests. cleanText: valid UTF-8, at most maxChars characters, no control
// character (tab, line feed and carriage return allowed with breaks). shownText: valid
// UTF-8, at most maxChars characters, no control (line feed allowed with lineFeeds),
// format or line/paragraph separator character, at most 3 combining marks in a row,
// and something visible. The empty text passes both.
bool cleanText(std::string_view s, std::size_t maxChars, bool breaks);
bool shownText(std::string_view s, std::size_t maxChars, bool lineFeeds);
// A letter, number, punctuation mark or symbol that is not one of the blank-looking ones.
bool visible(char32_t c);

// Forms and folding.
std::string Upper(std::string_view s);  // ASCII letters to upper case, other bytes kept
std::string Lower(std::string_view s);  // ASCII letters to lower case, other bytes kept
// Unicode white space trimmed from both ends.
std::string_view TrimSpace(std::string_view s);
// 1 to 8 of A-Z and 0-9 (game ids, board ids, saved-data keys).
bool IsID(std::string_view s);
// 1 to 12 of A-Z, 0-9 and "-", not beginning with "-".
bool IsHandle(std::string_view s);
// Number of code points of valid UTF-8 text.
std::size_t CharCount(std::string_view s);
// The first n characters of UTF-8 text (invalid bytes count as one character each).
std::string FirstChars(std::string_view s, std::size_t n);
// Unicode lower case of UTF-8 text (invalid bytes kept).
std::string LowerText(std::string_view s);

}  // namespace velmora::store
