#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varko/base/clock.h"
#include "varko/base/document.h"
#include "varko/base/error.h"
#include "varko/base/text.h"

namespace varko {

// An ordered list that may be absent; absent and empty are different states.
using TextList = std::optional<std::vector<Text>>;
// A list whose elements keep the kind the card service gave them, held as a BSON array.
using AnyList = std::optional<Document>;

// One point of a card's euro price history.
struct PriceEntry {
  Timestamp Date{};
  double Value = 0.0;
  friend bool operator==(const PriceEntry&, const PriceEntry&) = default;
};
using PriceHistory = std::optional<std::vector<PriceEntry>>;

struct ImageUris {
  Text ArtCrop, BorderCrop, Large, Normal, Png, Small;
  friend bool operator==(const ImageUris&, const ImageUris&) = default;
};

struct Legalities {
  Text Alchemy, Brawl, Commander, Duel, Future, Gladiator, Historic, Historicbrawl, Legacy, Modern,
      Oldschool, Pauper, Paupercommander, Penny, Pioneer, Premodern, Standard, Vintage;
  friend bool operator==(const Legalities&, const Legalities&) = default;
};

struct Prices {
  double Eur = 0.0;
  double EurFoil = 0.0;
  // Whether the card service's reply gave each price: one that it gave as null or left out is
  // unknown, not 0. Not stored; a record read from the store has both false.
  bool EurKnown = false;
  bool EurFoilKnown = false;
  friend bool operator==(const Prices&, const Prices&) = default;
};

struct PurchaseUris {
  Text Cardhoarder, Cardmarket, Tcgplayer;
  friend bool operator==(const PurchaseUris&, const PurchaseUris&) = default;
};

struct RelatedUris {
  Text Edhrec, Mtgtop8, TcgplayerInfiniteArticles, TcgplayerInfiniteDecks;
  friend bool operator==(const RelatedUris&, const RelatedUris&) = default;
};

// Everything known of one distinct card: four fields of the program's own bookkeeping, then the
// card service's description. The mappings to the reply and to the stored document are driven by
// one table of fields (card_fields.h). Record members that share their type's name spell the type
// qualified.
struct Card {
  int64_t VarkoCount = 0;
  PriceHistory VarkoPrices;
  Timestamp VarkoCreated{};
  Timestamp VarkoUpdated{};
  Text Artist;
  TextList ArtistIds;
  bool Booster = false;
  Text BorderColor;
  Text CardBackID;
  int64_t Cmc = 0;
  int64_t CollectorNumber = 0;
  TextList ColorIdentity;
  TextList Colors;
  bool Digital = false;
  int64_t EdhrecRank = 0;
  TextList Finishes;
  bool Foil = false;
  Text Frame;
  bool FullArt = false;
  TextList Games;
  bool HighresImage = false;
  Text ID;
  Text IllustrationID;
  Text ImageStatus;
  varko::ImageUris ImageUris;
  AnyList Keywords;
  Text Lang;
  Text Layout;
  varko::Legalities Legalities;
  Text ManaCost;
  AnyList MultiverseIds;
  Text Name;
  bool Nonfoil = false;
  Text Object;
  Text OracleID;
  Text OracleText;
  bool Oversized = false;
  varko::Prices Prices;
  Text PrintedName;
  Text PrintedText;
  Text PrintedTypeLine;
  Text PrintsSearchURI;
  bool Promo = false;
  varko::PurchaseUris PurchaseUris;
  Text Rarity;
  varko::RelatedUris RelatedUris;
  Text ReleasedAt;
  bool Reprint = false;
  bool Reserved = false;
  Text RulingsURI;
  Text ScryfallSetURI;
  Text ScryfallURI;
  Text Set;
  Text SetID;
  Text SetName;
  Text SetSearchURI;
  Text SetType;
  Text SetURI;
  bool StorySpotlight = false;
  bool Textless = false;
  Text TypeLine;
  Text URI;
  bool Variation = false;

  friend bool operator==(const Card&, const Card&) = default;
};

// The largest stored card: real ones are 4 to 30 KB. Beyond it a card is refused, so that one reply
// cannot make the collection slow or too large to read back.
constexpr size_t kMaxCardDocument = size_t{1} << 20;

// How far decoding a reply went: to its end; to a spot where its first value is not well-formed
// JSON (a value that decoding skips included); or to where the card is sure to pass
// kMaxCardDocument once stored, where decoding stops.
enum class ReplyRead { Whole, Malformed, TooLarge };

// Decodes the card service's JSON card object leniently: members it does not know are dropped,
// values of the wrong kind are skipped, and whatever was decoded before a malformed spot stays.
// `read`, when given, tells whether the first value was a well-formed object, read to its end.
Card card_from_reply(std::string_view body, ReplyRead* read = nullptr);

// The body up to the end of its first value, an array or an object closed by its brackets (found
// outside strings). Absent when the body holds no such value or it is cut off before it closes.
std::optional<std::string_view> closed_first_value(std::string_view body);

// The stored document: every field in table order under its stored key.
Document card_to_document(const Card& card);

// Fills `card`, a record fresh from its default constructor, from a stored document: what the
// document lacks keeps its zero value. A value that cannot convert to its field fails the read.
[[nodiscard]] MaybeError card_from_document(const bson_t* doc, Card& card);

// Appends the known prices to `set`, the "$set" of an update, each under its stored path
// ("prices.eur"): a price that the reply did not give keeps the stored one.
void append_known_prices(bson_t* set, const Prices& prices);

}  // namespace varko
