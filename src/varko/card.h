#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "varko/base/clock.h"
#include "varko/base/document.h"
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
  // Whether the reply gave each price (one given as null or left out is unknown, not 0); never
  // stored.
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

// Everything known of one distinct card, the program's four bookkeeping fields and then the card
// service's description, mapped to the reply and the stored document, in stored order, by the
// table of fields (card_fields.h).
struct Card {
  int64_t VarkoCount = 0;
  PriceHistory VarkoPrices;
  Timestamp VarkoCreated{};
  Timestamp VarkoUpdated{};
  Text Artist;
  TextList ArtistIds;
  Text BorderColor;
  Text CardBackID;
  int64_t Cmc = 0;
  int64_t CollectorNumber = 0;
  TextList ColorIdentity;
  TextList Colors;
  int64_t EdhrecRank = 0;
  TextList Finishes;
  Text Frame;
  TextList Games;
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
  Text Object;
  Text OracleID;
  Text OracleText;
  varko::Prices Prices;
  Text PrintedName;
  Text PrintedText;
  Text PrintedTypeLine;
  Text PrintsSearchURI;
  varko::PurchaseUris PurchaseUris;
  Text Rarity;
  varko::RelatedUris RelatedUris;
  Text ReleasedAt;
  Text RulingsURI;
  Text ScryfallSetURI;
  Text ScryfallURI;
  Text Set;
  Text SetID;
  Text SetName;
  Text SetSearchURI;
  Text SetType;
  Text SetURI;
  Text TypeLine;
  Text URI;
  // Between two 8-byte members each flag would take 8 bytes; together they take 16.
  bool Booster = false, Digital = false, Foil = false, FullArt = false, HighresImage = false,
       Nonfoil = false, Oversized = false, Promo = false, Reprint = false, Reserved = false,
       StorySpotlight = false, Textless = false, Variation = false;

  friend bool operator==(const Card&, const Card&) = default;
};

// The largest card stored, so that one reply cannot make the collection slow or too large to read
// back.
constexpr size_t kMaxCardDocument = size_t{1} << 20;

}  // namespace varko
