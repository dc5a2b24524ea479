// Messages and identity of the store's errors.
#include "store/errors.h"

#include <ostream>

namespace velmora::store {

const std::string& Error::empty() {
  // A function-local static gives one shared empty string that lives for the whole program, so a
  // reference to it stays valid.
  static const std::string e;
  return e;
}

// The prefix goes in front of every message, whatever the code.
std::string Error::message() const { return prefix_ + baseMessage(); }

std::string Error::baseMessage() const {
  switch (code_) {
    case Code::Invalid: return "invalid " + text_;
    case Code::PartyLimit: return "too many open parties";
    case Code::NoSuchPlayer: return "no such player";
    case Code::NoSuchToken: return "no such token";
    case Code::BadToken: return "bad or revoked token";
    case Code::NoSuchMatch: return "no such match";
    case Code::UnknownGame: return "unknown game";
    case Code::GameSuspended: return "game suspended by admin";
    case Code::NoSuchBoard: return "no such leaderboard";
    case Code::NoSuchAchievement: return "no such achievement";
    case Code::HandleTaken: return "handle taken or held";
    case Code::GameExists: return "game id already registered";
    case Code::TooMany: return "too many";
    case Code::SavedDataFull: return "saved data limit reached";
    case Code::Conflict: return "changed by someone else";
    case Code::BadServerKey: return "bad server key";
    case Code::NoServerKey: return "the game has no server key";
    case Code::NoServerMode: return "the game has no server mode";
    case Code::Canceled: return "context canceled";
    case Code::DeadlineExceeded: return "context deadline exceeded";
    // Backend errors carry their whole message in text_.
    case Code::Backend: return text_;
  }
  // Reached when code_ holds a value that matches no listed case.
  return "unknown store error";
}

bool operator==(const Error& a, const Error& b) {
  // With equal codes, Invalid and Backend must also have equal text, and PartyLimit equal player_;
  // every other code is equal on its code alone. Example: two Invalid errors with the texts
  // "handle" and "token" compare unequal, and is() is never asked.
  if (a.code_ == b.code_) {
    switch (a.code_) {
      case Code::Invalid:
      case Code::Backend: return a.text_ == b.text_;
      case Code::PartyLimit: return a.player_ == b.player_;
      default: return true;
    }
  }
  // With different codes, the two are equal when either side's is() accepts the other's code.
  return a.is(b.code_) || b.is(a.code_);
}

// The stream gets message(), prefix included.
std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }

}  // namespace velmora::store
