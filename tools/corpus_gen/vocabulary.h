// Word lists and sentence templates of the prompt generator, all written for this project.
// A template names other lists in braces ("{city}"); expansion picks one entry per slot.
#pragma once

#include <span>
#include <string_view>

namespace tavrin::corpus_gen {

using List = std::span<const std::string_view>;

// Position and count matter in these lists: slot() turns one draw into an index by multiplying it
// by the list size, so 0.5 over these 24 names gives index 12, "Pune". Adding, removing or
// reordering entries changes the generated corpus even though the seeds stay the same. Lengths are
// counted in bytes, so the accented letter in "Kraków" takes two in UTF-8.
inline constexpr std::string_view kCity[] = {
    "Lisbon", "Tampere", "Osaka",  "Cordoba", "Winnipeg", "Dundee", "Pune",    "Valparaiso",
    "Graz",   "Halifax", "Kumasi", "Tbilisi", "Bergen",   "Cebu",   "Leipzig", "Tucson",
    "Hobart", "Izmir",   "Nantes", "Kraków",  "Mombasa",  "Quito",  "Sapporo", "Aarhus"};

// Two month slots in one sentence are separate draws. "By the end of {month}, {finding}." can
// therefore name one month itself and another through "the margin recovered by {month}".
inline constexpr std::string_view kMonth[] = {"January",   "February", "March",    "April",
                                              "May",       "June",     "July",     "August",
                                              "September", "October",  "November", "December"};

// Entries carry their own article in lower case because templates place them mid-sentence, as in
// "at the request of {team}".
inline constexpr std::string_view kTeam[] = {
    "the operations team",  "the finance group",       "the night shift",     "customer support",
    "the field engineers",  "the procurement office",  "the research lab",    "the design studio",
    "the maintenance crew", "the data platform team",  "the front desk",      "the logistics unit",
    "the quality group",    "the volunteer committee", "the editorial board", "the site managers"};

// Entries may hold slots themselves, since slot() expands the entry it picked before returning it.
// "{Actor}" can pick "{team}", which becomes "the night shift", and only then is the first letter
// raised to give "The night shift". References between lists must never form a loop, or the
// expansion would not end. "{team}" weighs the same as the other 15 entries, so a given team is
// the actor about once in 256 picks.
inline constexpr std::string_view kActor[] = {"{team}",
                                              "a contractor from {city}",
                                              "the new scheduling system",
                                              "the regional director",
                                              "an auditor hired in {month}",
                                              "the warehouse in {city}",
                                              "two interns",
                                              "the pilot customer",
                                              "the safety officer",
                                              "our largest supplier",
                                              "the board",
                                              "a reporter from {city}",
                                              "the lead technician",
                                              "the tenants' association",
                                              "the billing service",
                                              "the head baker"};

// Each form has to serve both as past tense ("{actor} {verb} {thing}") and as participle ("should
// be {verb}", "had been {verb}"). A verb whose two forms differ, such as "wrote" and "written",
// would break one group of templates.
inline constexpr std::string_view kVerb[] = {
    "reviewed",   "postponed",  "rebuilt",  "measured",   "documented",   "questioned", "approved",
    "replaced",   "simplified", "tested",   "rejected",   "renegotiated", "moved",      "audited",
    "redesigned", "paused",     "expanded", "cleaned up", "benchmarked",  "reorganised"};

// Singular and plural phrases are mixed, so the templates follow this slot with wording that fits
// both, such as "can wait", "should be" or "had been". body() also picks from here for its section
// headings, where the entry keeps its lower-case start.
inline constexpr std::string_view kThing[] = {
    "the quarterly budget",    "the cooling pumps",         "the onboarding guide",
    "three delayed shipments", "the loading dock schedule", "the customer refund policy",
    "the backup generator",    "the spring catalogue",      "the ticket queue",
    "the greenhouse sensors",  "the night bus timetable",   "the shared calendar",
    "the bread recipes",       "the parking rules",         "the vendor contracts",
    "the water meters",        "the training videos",       "the inventory counts",
    "the roof repairs",        "the translation glossary",  "the release checklist",
    "the fire drill plan",     "the delivery routes",       "the energy report"};

// These close a clause, so they have no leading comma and no final punctuation; the template adds
// the "." or "," that follows.
inline constexpr std::string_view kWhen[] = {
    "after the storm in {month}",    "before the audit",
    "without telling the vendor",    "because the sensors drifted",
    "while traffic doubled",         "during the holiday rush",
    "at the request of {team}",      "once the permits arrived",
    "two weeks ahead of plan",       "despite a tight budget",
    "after complaints from {city}",  "in a single weekend",
    "for the third time this year",  "as a trial in {city}",
    "under pressure from the board", "following the {month} review"};

// Each entry is a full clause in lower case without a full stop, because templates put it after
// "and", "that", "so" or a comma. It has to read well in all of those places.
inline constexpr std::string_view kFinding[] = {"costs rose by {pct} percent",
                                                "response times fell to about {num} minutes",
                                                "{pct} percent of orders arrived late",
                                                "the error rate halved",
                                                "nobody could find the original spreadsheet",
                                                "the old process was faster than expected",
                                                "the forecast missed by {num} units",
                                                "staff turnover dropped to {pct} percent",
                                                "the complaints came mostly from {city}",
                                                "energy use stayed flat",
                                                "the backlog grew to {num} items",
                                                "half of the reports were duplicates",
                                                "the margin recovered by {month}",
                                                "the waiting list shrank by {num} people"};

// Some entries start with a vowel and some with a consonant, so templates use this slot after
// "The" or "was" and not after "a" or "an".
inline constexpr std::string_view kAdj[] = {
    "careful",   "rushed",   "expensive", "surprising", "overdue", "modest",     "ambitious",
    "confusing", "thorough", "temporary", "disputed",   "quiet",   "successful", "unpopular"};

// Numbers are kept as text because expansion only joins strings. The word "percent" belongs to the
// template, not to the entry.
inline constexpr std::string_view kPct[] = {"4",  "7",  "12", "15", "18",
                                            "23", "31", "38", "42", "56"};
// All values are above one, so the plural nouns that follow ("minutes", "units", "items",
// "people", "days") agree with them.
inline constexpr std::string_view kNum[] = {"9",  "14",  "27",  "35",  "48",  "60",
                                            "75", "120", "240", "310", "480", "1200"};

// body() builds its paragraphs from these, joining them with a single space, so each needs its own
// capital and closing punctuation. Length matters too: a sentence over the remaining budget is
// dropped, and after eight misses in a row the body ends. The shortest result, "By the end of May,
// the error rate halved.", has 41 characters, so with less room than that nothing more can be
// added. Dropped sentences still use up draws. An opening brace in a template starts a slot and
// needs its closing brace.
inline constexpr std::string_view kSentence[] = {
    "In {month}, {actor} {verb} {thing} {when}.",
    "{Actor} {verb} {thing}, and {finding}.",
    "According to {team}, {finding} {when}.",
    "The {adj} decision to change {thing} was taken {when}.",
    "Nobody expected that {finding}, so {actor} {verb} {thing}.",
    "The {adj} memo from {actor} argued that {thing} should be {verb} {when}.",
    "By the end of {month}, {finding}.",
    "{Actor} said the plan was {adj}, but {finding}.",
    "Meanwhile, {actor} {verb} {thing} in {city}.",
    "The notes from {month} show that {finding} and that {actor} {verb} {thing}.",
    "One open question is whether {thing} can wait until {month}.",
    "When {actor} {verb} {thing}, {finding}.",
    "It took {num} days before {actor} {verb} {thing}.",
    "The {adj} trial in {city} suggested that {finding}.",
    "Several people asked why {thing} had been {verb} {when}.",
    "\"We {verb} {thing} {when},\" one member of {team} wrote, \"and {finding}.\""};

// Reached through the slot "doc", not through a name matching the array. The article is part of
// each entry because the prompt heads read "Below is {doc}" and "Read {doc}".
inline constexpr std::string_view kDocKind[] = {"a set of meeting notes",
                                                "an incident report",
                                                "a project update",
                                                "an email thread",
                                                "a field log",
                                                "a customer interview",
                                                "a budget memo",
                                                "an internal newsletter",
                                                "an inspection record",
                                                "a planning document",
                                                "a retrospective",
                                                "a status report"};

// Used in the heads of all profiles but Vision, after "from" or "about". The body is drawn
// separately and does not depend on the topic chosen.
inline constexpr std::string_view kTopic[] = {"a regional water utility",
                                              "a small bakery chain",
                                              "a city bike-sharing scheme",
                                              "a community radio station",
                                              "a hospital laundry service",
                                              "a ferry operator",
                                              "a school district's bus fleet",
                                              "a mountain hut network",
                                              "an online bookshop",
                                              "a university library",
                                              "a food bank",
                                              "a solar farm",
                                              "a furniture workshop",
                                              "a museum's night opening",
                                              "a courier start-up",
                                              "a public swimming pool"};

// Follows "for" both in the DecodeHeavy head and in the first entry of kLongTask, so each entry
// must be a noun phrase with its article.
inline constexpr std::string_view kAudience[] = {"a new employee",
                                                 "a sceptical board member",
                                                 "a high-school class",
                                                 "a customer who complains",
                                                 "a non-technical manager",
                                                 "a journalist",
                                                 "a volunteer",
                                                 "an engineer from another team"};

// These end the prompt after "Question: ", "Then answer: " or "Finally: ", so they are complete
// sentences with their own punctuation. prompt() expands the tail before the body, whose budget
// depends on the tail's length. The slots here are fresh draws, so a question may name a month or
// thing that the body does not mention.
inline constexpr std::string_view kQuestion[] = {
    "What changed in {month}, and why?",
    "Which team should own {thing} from now on?",
    "List the three most important risks mentioned.",
    "Was the decision about {thing} justified?",
    "Summarise the situation in two sentences.",
    "What should be done first next week?",
    "Which numbers in the text look inconsistent?",
    "Who should be informed, and what should they be told?",
    "Draft a short reply to {actor}.",
    "What would you ask {team} before agreeing?"};

// ContextMax appends " Then answer: ..." directly after the entry, so each must end with a full
// stop. The entry about contradictions between sections relies on headings, which both profiles
// using this list have: with 2400 characters per section, "## Section 2" comes at the first
// paragraph break once the body has reached 2400 characters.
inline constexpr std::string_view kLongTask[] = {
    "Write a three-paragraph summary for {audience}.",
    "List every decision made and who made it.",
    "Identify the root cause and propose two fixes.",
    "Write a timeline of the events in order.",
    "Point out contradictions between the sections.",
    "Draft an agenda for a follow-up meeting.",
    "Explain what went well and what did not.",
    "Extract all figures and say what each refers to."};

// The template supplies the article in "Write a {form}", so entries have none and must begin with
// a consonant sound.
inline constexpr std::string_view kForm[] = {
    "detailed guide", "short story",   "policy proposal",       "step-by-step tutorial",
    "long essay",     "training plan", "press release and FAQ", "technical design document",
    "letter",         "lesson plan",   "product specification", "feature article"};

// One DecodeHeavy head draws from this list three times without excluding earlier picks. With ten
// entries, the three differ in about 0.9 x 0.8 = 72 percent of prompts; the rest repeat an aspect.
inline constexpr std::string_view kAspect[] = {
    "the history of the problem",   "costs and who pays them",         "what can go wrong",
    "a realistic schedule",         "how success will be measured",    "the people affected",
    "examples from {city}",         "alternatives that were rejected", "safety and compliance",
    "what to do in the first month"};

// Opens a Vision prompt, so each entry starts with a capital. Long entries are adjacent literals
// that the compiler joins. A comma lost between two entries would join them as well and shrink the
// list without an error, because the array size is deduced.
inline constexpr std::string_view kImageAsk[] = {
    "Describe the attached image in detail: the colours, how they change across it, and any shapes "
    "you notice.",
    "What are the dominant colours in the attached picture, and in which corner is each strongest?",
    "Look at the image and explain in which direction the colours shift, from left to right and "
    "from top to bottom.",
    "Write alt text for the attached image suitable for a screen reader, then a longer "
    "description.",
    "Could the attached image be used as a background for a slide? Describe it and judge its "
    "contrast.",
    "Describe the picture as if to someone on the phone who must redraw it exactly.",
    "Estimate the colour at the centre of the image and at each of its four corners.",
    "Is there any text, face or object in the attached image? Describe what you see instead."};

// Sits between "Some background: " and the first body sentence, so each entry is a complete
// sentence with its full stop.
inline constexpr std::string_view kImageContext[] = {
    "The image was attached to a ticket from {team} about {thing}.",
    "It was exported by the reporting tool {when}.",
    "{Actor} suspects the colours were calibrated wrongly.",
    "The file came from a scanner in {city} that has produced {adj} results before.",
    "We need the answer for the {adj} review of {thing}.",
    "Please keep the answer factual; {team} will compare it with the original."};

// Ties a slot name to its words. Both members are views that own nothing, so they must refer to
// storage that outlives them, as the literals and namespace-scope arrays here do.
struct NamedList {
  // Must start in lower case: slot() lowers the first letter of the requested name before
  // comparing, so a capitalised name here would never match. The first match wins, and a slot
  // without a match ends the program with exit code 2.
  std::string_view name;
  // Must hold at least one entry, because slot() indexes it without checking for an empty list.
  List list;
};

// Slot names and their lists. A capitalised slot ("{Actor}") capitalises the first letter.
inline constexpr NamedList kLists[] = {{"city", kCity},
                                       {"month", kMonth},
                                       {"team", kTeam},
                                       {"actor", kActor},
                                       {"verb", kVerb},
                                       {"thing", kThing},
                                       {"when", kWhen},
                                       {"finding", kFinding},
                                       {"adj", kAdj},
                                       {"pct", kPct},
                                       {"num", kNum},
                                       {"sentence", kSentence},
                                       {"doc", kDocKind},
                                       {"topic", kTopic},
                                       {"audience", kAudience},
                                       {"question", kQuestion},
                                       {"long_task", kLongTask},
                                       {"form", kForm},
                                       {"aspect", kAspect},
                                       {"image_ask", kImageAsk},
                                       {"image_context", kImageContext}};

}  // namespace tavrin::corpus_gen
