"""Region names of the command line.

Users name a region freely: a region code (eup, na, kr, cn, jp, univ), a
region word (europe, korea, ...), a two-letter country code (de, us, au) or a
country name (germany, south korea). The plate readers know six regions:

    euplus  Europe+ (EU, ex-USSR, Asia, Africa, Oceania, UK)
    na      North America (US, CA, MX)
    korea, china, japan
    univ    every character

`to_internal_region` turns a name into one of those codes (the region given
to the reader factories); `to_api_region` into the short code of the cloud
recognition endpoint. Unknown names raise ValueError("Unsupported region ...").
"""

__all__ = [
    "COUNTRY_TO_INTERNAL",
    "REGION_GROUPS",
    "normalize_region_token",
    "to_internal_region",
    "to_api_region",
]

# Region words -> reader region.
_REGION_ALIASES = {
    "euplus": "euplus", "eup": "euplus", "europe": "euplus", "european": "euplus",
    "europeplus": "euplus", "eu": "euplus", "asia": "euplus", "africa": "euplus",
    "oceania": "euplus", "exussr": "euplus", "ussr": "euplus", "uk": "euplus",
    "na": "na", "northamerica": "na", "northamerican": "na",
    "korea": "korea", "kr": "korea", "kor": "korea", "korean": "korea",
    "southkorea": "korea", "korearepublic": "korea",
    "china": "china", "cn": "china", "chn": "china", "chinese": "china",
    "japan": "japan", "jp": "japan", "jpn": "japan", "japanese": "japan",
    "univ": "univ", "universal": "univ", "all": "univ", "global": "univ",
    "world": "univ",
}

# Two-letter country code (ISO 3166-1 alpha-2; "uk" as a common alias of gb)
# -> reader region. Countries without plates of their own in the model set
# (South America) read with every character.
COUNTRY_TO_INTERNAL = {}
for _codes, _region in (
    # EU and the rest of Europe
    ("ad al at ax ba be bg ch cy cz de dk es fi fr gr hr hu ie is it li lu mc "
     "me mk mt nl no pl pt ro rs se si sk sm", "euplus"),
    # ex-USSR
    ("am az by ee ge kg kz lt lv md ru tj ua uz", "euplus"),
    # Asia, Africa, Oceania, UK
    ("ae bh id il iq ir kh la mn my ps qa sa sg th tr vn", "euplus"),
    ("eg ma", "euplus"),
    ("au nz", "euplus"),
    ("gb uk gg gi je", "euplus"),
    ("us ca mx", "na"),
    ("kr", "korea"),
    ("cn hk", "china"),
    ("jp", "japan"),
    ("ar br", "univ"),
):
    for _code in _codes.split():
        COUNTRY_TO_INTERNAL[_code] = _region

# Reader region -> member country codes, sorted.
REGION_GROUPS = {}
for _code, _region in sorted(COUNTRY_TO_INTERNAL.items()):
    if _region != "univ":
        REGION_GROUPS.setdefault(_region, []).append(_code)

# Country names (normalised) -> country code.
_COUNTRY_NAMES = {
    "andorra": "ad", "albania": "al", "austria": "at", "aland": "ax",
    "bosnia": "ba", "bosniaandherzegovina": "ba", "belgium": "be",
    "bulgaria": "bg", "switzerland": "ch", "cyprus": "cy", "czechia": "cz",
    "czechrepublic": "cz", "germany": "de", "deutschland": "de", "denmark": "dk",
    "spain": "es", "finland": "fi", "france": "fr", "greece": "gr",
    "croatia": "hr", "hungary": "hu", "ireland": "ie", "iceland": "is",
    "italy": "it", "liechtenstein": "li", "luxembourg": "lu", "monaco": "mc",
    "montenegro": "me", "macedonia": "mk", "northmacedonia": "mk", "malta": "mt",
    "netherlands": "nl", "holland": "nl", "norway": "no", "poland": "pl",
    "portugal": "pt", "romania": "ro", "serbia": "rs", "sweden": "se",
    "slovenia": "si", "slovakia": "sk", "sanmarino": "sm",
    "armenia": "am", "azerbaijan": "az", "belarus": "by", "estonia": "ee",
    "georgia": "ge", "kyrgyzstan": "kg", "kazakhstan": "kz", "lithuania": "lt",
    "latvia": "lv", "moldova": "md", "russia": "ru", "rus": "ru",
    "tajikistan": "tj", "ukraine": "ua", "uzbekistan": "uz",
    "uae": "ae", "unitedarabemirates": "ae", "bahrain": "bh", "indonesia": "id",
    "israel": "il", "iraq": "iq", "iran": "ir", "cambodia": "kh", "laos": "la",
    "mongolia": "mn", "malaysia": "my", "palestine": "ps", "qatar": "qa",
    "saudiarabia": "sa", "singapore": "sg", "thailand": "th", "turkey": "tr",
    "turkiye": "tr", "vietnam": "vn",
    "egypt": "eg", "morocco": "ma", "australia": "au", "newzealand": "nz",
    "unitedkingdom": "gb", "britain": "gb", "greatbritain": "gb",
    "england": "gb", "scotland": "gb", "wales": "gb",
    "guernsey": "gg", "gibraltar": "gi", "jersey": "je",
    "usa": "us", "unitedstates": "us", "america": "us", "canada": "ca",
    "mexico": "mx", "hongkong": "hk", "argentina": "ar", "brazil": "br",
}

# Reader region -> region value of the cloud recognition endpoint.
_API_REGION = {
    "euplus": "eup", "na": "na", "korea": "kr", "china": "cn", "japan": "jp",
    "univ": "univ",
}


def normalize_region_token(region):
    """Lower case, outer blanks stripped, "_", " " and "-" removed, "+" -> "plus"."""
    token = str(region).lower().strip()
    for ch in ("_", " ", "-"):
        token = token.replace(ch, "")
    return token.replace("+", "plus")


def to_internal_region(region):
    """The reader region for a region name; None means "univ"."""
    if region is None:
        return "univ"
    token = normalize_region_token(region)
    if token in _REGION_ALIASES:
        return _REGION_ALIASES[token]
    code = _COUNTRY_NAMES.get(token, token)
    if code in COUNTRY_TO_INTERNAL:
        return COUNTRY_TO_INTERNAL[code]
    raise ValueError(
        f"Unsupported region: '{region}'. Use eup, na, kr, cn, jp, univ, "
        "a 2-letter country code (de, us, au) or a country name (germany, korea)"
    )


def to_api_region(region):
    """The cloud endpoint's region value (eup, na, kr, cn, jp, univ)."""
    return _API_REGION[to_internal_region(region)]


del _codes, _region, _code
