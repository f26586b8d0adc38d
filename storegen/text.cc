#include "storegen/text.h"

#include <cstdio>

namespace storegen {
namespace {

const char* const FIRST[] = {
    "Anna",    "Ben",    "Clara",  "David",  "Elena",  "Felix",  "Greta",  "Hugo",
    "Ines",    "Jonas",  "Katrin", "Lukas",  "Maria",  "Nils",   "Olivia", "Paul",
    "Quentin", "Rosa",   "Sami",   "Tara",   "Ugo",    "Vera",   "Wim",    "Xenia",
    "Yusuf",   "Zoe",    "Amir",   "Bianca", "Carlos", "Dana",   "Emre",   "Fatima",
    "Giulia",  "Hannah", "Ivan",   "Julia",  "Kofi",   "Leonie", "Mateo",  "Nora",
    "Omar",    "Priya",  "Rafael", "Sofia",  "Tomás",  "Ulla",   "Viktor", "Wen",
    "Yara",    "Zeynep", "Aiko",   "Björn",  "Chiara", "Dmitri", "Eva",    "Farid",
    "Gabriel", "Helena", "Jakob",  "Kira",   "Liam",   "Mia",    "Noah",   "Paula",
};
const char* const LAST[] = {
    "Schneider", "Fischer",  "Meyer",  "Wagner",  "Becker",   "Hoffmann", "Schulz",   "Koch",
    "Smith",     "Jones",    "Brown",  "Taylor",  "Wilson",   "Evans",    "Dubois",   "Laurent",
    "Bernard",   "Rossi",    "Russo",  "Bianchi", "García",   "López",    "Martínez", "Silva",
    "Santos",    "Kowalski", "Nowak",  "Novák",   "Yılmaz",   "Kaya",     "Khan",     "Patel",
    "Sharma",    "Nguyen",   "Tanaka", "Sato",    "Kim",      "Park",     "Chen",     "Wang",
    "Okafor",    "Mensah",   "Haddad", "Cohen",   "Andersen", "Nielsen",  "Virtanen", "O'Brien",
};

struct Country {
  const char* code;
  const char* prefixes[4];
  int digits;  // national digits after the prefix
};
const Country COUNTRIES[] = {
    {"49", {"151", "160", "170", "176"}, 8},     {"49", {"152", "157", "162", "178"}, 8},
    {"44", {"7700", "7400", "7900", "7500"}, 6}, {"33", {"6", "7", "6", "7"}, 8},
    {"39", {"320", "333", "347", "380"}, 7},     {"34", {"6", "7", "6", "6"}, 8},
    {"1", {"415", "212", "646", "312"}, 7},      {"31", {"6", "6", "6", "6"}, 8},
    {"55", {"119", "219", "319", "419"}, 8},     {"91", {"98", "97", "96", "99"}, 8},
    {"48", {"50", "51", "60", "69"}, 7},         {"90", {"53", "54", "55", "50"}, 8},
};

const char* const GROUP_FIRST[] = {
    "Book",       "Running", "Flat",  "Office", "Football", "Class of", "Board games", "Wedding",
    "Neighbours", "Parents", "Choir", "Hiking", "Band",     "Project",  "Garden",      "Trip"};
const char* const GROUP_SECOND[] = {"Club", "Crew",   "Team",     "Gang", "Friends", "Group",
                                    "2019", "Sunday", "Planning", "Chat", "Squad",   "🌿"};

const char* const SHORT[] = {
    "ok",
    "Ok!",
    "okay 👍",
    "haha",
    "hahaha",
    "😂",
    "😂😂",
    "👍",
    "❤️",
    "🙏",
    "Sure",
    "Sure!",
    "Thanks!",
    "Thank you so much!",
    "lol",
    "Yes",
    "Yes!",
    "No",
    "Nope",
    "Maybe",
    "No worries",
    "Good night",
    "Night night 😴",
    "Morning!",
    "Good morning ☀️",
    "On my way",
    "Coming!",
    "See you soon",
    "Sounds good",
    "Perfect",
    "Nice!",
    "Wow",
    "Great!",
    "Call me when you can",
    "I'm here",
    "5 min",
    "Running late, sorry!",
    "Almost there",
    "Done ✅",
    "Yes please",
    "Same here",
    "Agreed",
    "Totally",
    "Exactly",
    "Love it",
    "Congrats!! 🎉",
    "Miss you",
    "Where are you?",
    "What time?",
    "Really?",
    "Oh no",
    "Hmm",
    "Fine by me",
    "Let me check",
    "Got it",
    "Cool",
    "Cheers!",
    "Happy to help",
    "Thx",
    "np",
};
const char* const THINGS[] = {
    "the tickets", "the keys",        "my message",   "the photos",      "the new episode",
    "the match",   "the invoice",     "the recipe",   "the charger",     "the parcel",
    "the car",     "the documents",   "the playlist", "the reservation", "the slides",
    "the flat",    "the bill",        "the presents", "the cake",        "my jacket",
    "the book",    "the train times", "the menu",     "the contract",
};
const char* const WHEN[] = {"tomorrow",       "tonight",      "on Saturday",  "on Sunday",
                            "next week",      "this weekend", "after work",   "later",
                            "in the morning", "on Friday",    "before lunch", "at the weekend",
                            "on Monday",      "right now"};
const char* const PLACES[] = {"the station",
                              "the café",
                              "the gym",
                              "home",
                              "the office",
                              "Marco's",
                              "the park",
                              "the cinema",
                              "the market",
                              "the bakery",
                              "the airport",
                              "your place",
                              "the bar on the corner",
                              "the beach"};
const char* const TIMES[] = {"6", "7:30", "noon", "8pm", "half past 5", "9", "10ish", "4:15"};
const char* const PAST[] = {"finished", "booked",  "found", "sent", "watched", "bought",
                            "fixed",    "cleaned", "lost",  "paid", "ordered", "read"};
// What one asks another to do ("Can you ... ?") and what one offers ("I can ...").
const char* const ASK[] = {"bring", "check",   "send me",  "pick up",    "book",
                           "print", "look at", "sort out", "forward me", "return"};
const char* const OFFER[] = {"bring",    "check",  "pick up",  "book",    "print",
                             "sort out", "return", "look for", "drop off"};
const char* const EVENTS[] = {"the concert",     "your trip", "the interview",      "the party",
                              "your first day",  "the exam",  "the match",          "the wedding",
                              "the appointment", "the move",  "the game last night"};
const char* const ADJ[] = {"amazing",   "so good",           "terrible",   "a bit much",
                           "hilarious", "really nice",       "exhausting", "better than expected",
                           "perfect",   "way too expensive", "super fun",  "a disaster"};
const char* const EMOJI[] = {" 😂", " 😅", " 🙈", " 👍", " ❤️", " 🎉", " 😊", " 🙄", " 😍"};
const char* const FEELINGS[] = {"so tired", "really happy", "a bit stressed",
                                "starving", "freezing",     "in a good mood",
                                "soaked",   "bored",        "excited"};

// One sentence from template `which` (0..15); template 13 is a greeting.
std::string sentence(Random& r, std::uint64_t which) {
  auto p = [&r](const auto& items) { return std::string(r.pick(items)); };
  switch (which) {
    case 0:
      return "Did you see " + p(THINGS) + "?";
    case 1:
      return "Are you free " + p(WHEN) + "?";
    case 2:
      return "Let's meet at " + p(PLACES) + " " + p(WHEN) + ".";
    case 3:
      return "I just " + p(PAST) + " " + p(THINGS) + ".";
    case 4:
      return "Can you " + p(ASK) + " " + p(THINGS) + "?";
    case 5:
      return "How was " + p(EVENTS) + "?";
    case 6:
      return "Don't forget " + p(THINGS) + " " + p(WHEN) + "!";
    case 7:
      return "I'll be at " + p(PLACES) + " around " + p(TIMES) + ".";
    case 8:
      return "Have you " + p(PAST) + " " + p(THINGS) + " yet?";
    case 9: {
      std::string e = p(EVENTS);
      e[0] = static_cast<char>(e[0] - 'a' + 'A');
      return e + " was " + p(ADJ) + ".";
    }
    case 10:
      return "I'm " + p(FEELINGS) + " today.";
    case 11:
      return "Shall we go to " + p(PLACES) + " " + p(WHEN) + "?";
    case 12:
      return "I can " + p(OFFER) + " " + p(THINGS) + " " + p(WHEN) + ".";
    case 13:
      return "Hello! Long time no see, how are you?";
    case 14:
      return "Meeting moved to " + p(TIMES) + ", see you there.";
    default:
      return "Thanks again for " + p(EVENTS) + ", it was " + p(ADJ) + ".";
  }
}

}  // namespace

std::string person_name(Random& r) { return std::string(r.pick(FIRST)) + " " + r.pick(LAST); }

std::string phone_number(Random& r) {
  const Country& c = r.pick(COUNTRIES);
  std::string out = std::string(c.code) + c.prefixes[r.below(4)];
  for (int i = 0; i < c.digits; ++i) out.push_back(static_cast<char>('0' + r.below(10)));
  return out;
}

std::string group_name(Random& r) {
  return std::string(r.pick(GROUP_FIRST)) + " " + r.pick(GROUP_SECOND);
}

std::string message_text(Random& r) {
  const double u = r.real();
  if (u < 0.35) return r.pick(SHORT);
  int sentences = u < 0.80   ? 1
                  : u < 0.95 ? static_cast<int>(r.between(2, 3))
                             : static_cast<int>(r.between(4, 8));
  constexpr std::uint64_t GREETING = 13;
  std::string out;
  std::uint64_t previous = GREETING;
  for (int i = 0; i < sentences; ++i) {
    // A greeting only opens a message, and no template follows itself.
    std::uint64_t which;
    do {
      which = r.below(16);
    } while (which == previous || (i > 0 && which == GREETING));
    previous = which;
    if (i > 0) out += r.chance(0.15) ? "\n" : " ";
    out += sentence(r, which);
  }
  if (r.chance(0.12)) out += r.pick(EMOJI);
  return out;
}

std::string caption(Random& r) {
  static const char* const CAPTIONS[] = {
      "Look at this!", "😍",         "From today",       "Guess where I am",        "For you",
      "Haha look",     "The view!", "Before and after", "This one's my favourite", "Finally!"};
  return r.chance(0.35) ? r.pick(CAPTIONS) : "";
}

std::string document_name(Random& r) {
  static const char* const DOCS[] = {"Invoice",   "Tickets",       "Rental_agreement", "Menu",
                                     "CV",        "Boarding_pass", "Minutes",          "Offer",
                                     "Timetable", "Receipt"};
  char month[4];
  std::snprintf(month, sizeof month, "%02d", static_cast<int>(1 + r.below(12)));
  return std::string(r.pick(DOCS)) + "_" + std::to_string(2019 + r.below(7)) + "_" + month + ".pdf";
}

}  // namespace storegen
