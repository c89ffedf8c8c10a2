/*
 * Builds the Dutch text blocks for the summary prompts: lists of JSON keys, rules per section, and
 * optional blocks for the date, glossary, user instructions and completeness. The requested
 * sections are first turned into flags; the key lists and rule builders then emit a line per flag
 * that is on, so both must be given the same flags to agree. The optional blocks begin and end
 * with a line break and are empty when their input is absent, which lets a caller append them
 * unconditionally. Rule lists carry no final line break. No state is kept between calls.
 */
#include "summarization/qwen3/prompt_blocks.h"

#include "common/utf8.h"

#include <string_view>

namespace scribolant::summarization {

namespace {

// The parts are views, so the strings behind them must live until this returns. The separator goes
// between parts: none gives an empty string, and one gives just that part.
std::string join(const std::vector<std::string_view>& parts, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += separator;
        out += parts[i];
    }
    return out;
}

// Used for the single and the final reduce prompt. The chunk prompt leaves it out, in line with
// its key list, which has no metadata key.
constexpr std::string_view kMetadataRule =
    "- metadata: vul vergadering in met een kort onderwerp of naam van de vergadering. Vul datum in als die uit de "
    "context af te leiden is, anders leeg laten.";

constexpr std::string_view kDecisionsRule =
    "- besluiten: een besluit is een richting of keuze die de groep samen heeft vastgesteld. Dit omvat ook "
    "procedurele besluiten (\"we doen dat voortaan zo\"), organisatorische besluiten (\"we zetten een werkgroep "
    "op\"), en beleidsbesluiten (\"we hanteren als uitgangspunt dat...\"). Voorbeelden ter leidraad (de \u2713/\u2717 "
    "labels zijn classificaties, kopieer ze NIET in je output): \u2713 \"we pakken drie hoofdlijnen aan\", \u2713 \"we "
    "gaan in gesprek met de leverancier\", \u2713 \"het projectplan wordt opgesteld\", \u2713 \"we voeren digitale "
    "ondertekening in\", \u2713 \"dat doen we voortaan via e-mail\", \u2713 \"we houden het bij de huidige "
    "werkwijze\". \u2717 \"er is een achterstand van zes weken\" (constatering), \u2717 \"uitbesteden is duur\" "
    "(observatie), \u2717 \"de doorlooptijd kan niet met een knopje omlaag\" (discussiepunt). Als de groep een "
    "richting kiest, een aanpak vaststelt of ergens mee instemt, is dat een besluit. Het hoeft niet letterlijk \"we "
    "besluiten\" te worden gezegd. Formuleer elk besluit als een volledige zin.";

// The four field names must match those in the actiepunten entry of json_keys. Renaming one in a
// single place would leave the model with two contradicting descriptions of the same object.
constexpr std::string_view kActionItemsRule =
    "- actiepunten: alleen actiepunten met een expliciete toewijzing aan een persoon. Elk actiepunt heeft: wat (de "
    "taak), wie_sprekers, wie_naam, wanneer (genoemde datum, of \"niet afgesproken\").\n"
    "  wie_sprekers: de spreker of sprekers uit het transcript die de taak uitvoeren, of \"niemand genoemd\" als dat "
    "geen spreker is.\n"
    "  wie_naam: de naam van de persoon die in het gesprek als eigenaar wordt genoemd, anders null.\n"
    "Neem GEEN persoonlijke, informele of niet-zakelijke actiepunten op. Actiepunten over restaurants, "
    "priv\u00e9zaken, grappen of sociale afspraken horen niet in offici\u00eble notulen. Alleen actiepunten die direct "
    "verband houden met de professionele of organisatorische agenda.";

constexpr std::string_view kGrammarRule =
    "GRAMMATICA: Gebruik correcte werkwoordsvorming bij meervoudig onderwerp (\"wij verlagen\", niet \"wij "
    "verlaag\"). Scheidbare werkwoorden: splits in de gebiedende wijs (\"bereid X voor\", niet \"voorbereid X\"). "
    "Gebruik altijd het lidwoord bij zelfstandige naamwoorden (\"maak een voorstel\", niet \"maak voorstel\").";

// Goes with the Final key list, which has no top-level besluiten or actiepunten but keeps
// actiepunten[] inside casuistiek. The text spells out the exception because a plain ban on
// actiepunten would also empty the dossiers.
constexpr std::string_view kReduceOpening =
    "BELANGRIJK: Combineer ALLEEN de narratieve secties. Top-level besluiten en actiepunten worden apart verwerkt "
    "\u2014 produceer GEEN top-level \"besluiten\" of \"actiepunten\" arrays. Actiepunten BINNEN casuistiek-dossiers "
    "(casuistiek[].actiepunten) moeten WEL worden geproduceerd.";

// Starts with a full stop because it closes the sentence that recording_date_block begins: "...
// vond plaats op 3 maart 2026" continues directly with this text.
constexpr std::string_view kDateInstruction =
    ".\n"
    "DATUMINSTRUCTIE (verplicht):\n"
    "Reken ALLE relatieve termijnen om naar concrete datums.\n"
    "\"over vier weken\" \u2192 bereken de exacte datum en schrijf die.\n"
    "\"volgende week\" \u2192 bereken de exacte datum en schrijf die.\n"
    "\"binnen twee maanden\" \u2192 bereken de exacte datum en schrijf die.\n"
    "Gebruik het format \"31 maart 2026\" (dag maand jaar).\n"
    "Schrijf NOOIT \"over X weken\", \"binnen X maanden\", \"volgende week\", \"binnenkort\", of \"op termijn\" in "
    "actiepunten of deadlines.\n"
    "Als een exacte datum niet te berekenen is (bijv. \"zodra mogelijk\"), schrijf dan \"niet afgesproken\".\n";

// The prompt a key list is meant for; json_keys drops certain keys depending on it.
enum class KeyList { Single, Chunk, Final };

// Lists the keys the model should produce, in a fixed order and separated by commas. With just
// summary and decisions on, Single gives "metadata{vergadering,datum}, kernsamenvatting,
// besluiten[]", Chunk gives the same without metadata, and Final gives metadata and
// kernsamenvatting.
std::string json_keys(const SectionFlags& f, KeyList list)
{
    const bool single = list == KeyList::Single;
    const bool chunk = list == KeyList::Chunk;
    const bool final = list == KeyList::Final;
    std::vector<std::string_view> keys;
    if (!chunk)
        keys.push_back("metadata{vergadering,datum}");
    if (f.summary)
        keys.push_back("kernsamenvatting");
    // Left out of the final list, as are the action items below, because reduce_section_rules
    // forbids both at top level.
    if (f.decisions && !final)
        keys.push_back("besluiten[]");
    if (f.action_items && !final)
        keys.push_back("actiepunten[{wat,wie_sprekers,wie_naam,wanneer}]");
    if (f.themas)
        keys.push_back("themas[{titel,inhoud}]");
    if (f.casuistiek)
        keys.push_back("casuistiek[{dossier,kernvraag,strategie,actiepunten[]}]");
    // Chunks are not asked for attention points or open questions, and chunk_section_rules has no
    // rule for them either.
    if (f.attention_points && (single || final))
        keys.push_back("aandachtspunten[]");
    if (f.open_questions && (single || final))
        keys.push_back("openstaande_vragen[]");
    return join(keys, ", ");
}

} // namespace

// Ties names to the transcript's speaker labels, with examples, and forbids deriving names,
// functions or roles from what is said. The short form below states the same rule without
// examples.
const char* const kSpeakerLineLong =
    "SPREKERATTRIBUTIE: Gebruik UITSLUITEND de spreker-labels uit het transcript (bijv. \"Spreker 1\", \"Jan de "
    "Vries\"). Leid NOOIT namen, functies of rollen af uit de gespreksinhoud. Dit geldt voor ALLE secties.";
const char* const kSpeakerLineShort =
    "SPREKERATTRIBUTIE: Gebruik ALLEEN spreker-labels uit het transcript, NOOIT afgeleide namen/functies.";

// Turns the request's section map into flags. No map, an empty map and a key missing from the map
// all leave the flags as SectionFlags initialises them; a present key sets its flag to true or
// false.
SectionFlags selected_sections(const std::optional<SectionMap>& sections)
{
    SectionFlags flags;
    if (!sections || sections->empty())
        return flags;
    // Writes through the reference just when the key exists, so an absent key is not mistaken for
    // false.
    const auto take = [&](const char* key, bool& flag) {
        if (auto it = sections->find(key); it != sections->end())
            flag = it->second;
    };
    // The keys are the request's English names, not the Dutch ones in the model's JSON:
    // "actionItems" here controls actiepunten there. A misspelt key would be ignored silently.
    take("summary", flags.summary);
    take("themas", flags.themas);
    take("decisions", flags.decisions);
    take("actionItems", flags.action_items);
    take("casuistiek", flags.casuistiek);
    take("attentionPoints", flags.attention_points);
    take("openQuestions", flags.open_questions);
    return flags;
}

// These three wrappers let callers choose a list while KeyList stays private to this source file.
std::string json_keys_single(const SectionFlags& flags) { return json_keys(flags, KeyList::Single); }
std::string json_keys_chunk(const SectionFlags& flags) { return json_keys(flags, KeyList::Chunk); }
std::string json_keys_final(const SectionFlags& flags) { return json_keys(flags, KeyList::Final); }

// Tells the model when the meeting took place and how to turn relative terms into dates. A missing
// or blank date gives an empty string, and the references are then dropped as well, even if there
// are some.
std::string recording_date_block(const std::optional<std::string>& recording_date,
                                 const std::vector<DateReference>& references)
{
    if (!recording_date)
        return {};
    // A view into the caller's string, which outlives this call; the characters are copied when
    // appended to the block.
    const std::string_view date = utf8::trim(*recording_date);
    if (date.empty())
        return {};
    std::string block = "\nOPNAMEDATUM: De vergadering vond plaats op ";
    block += date;
    block += kDateInstruction;
    // The heading appears just when there is something to list. A phrase "volgende week" with date
    // "10 maart 2026" becomes the line - "volgende week" = 10 maart 2026.
    if (!references.empty()) {
        block += "DATUMREFERENTIES (gebruik deze exacte datums, reken NIET zelf):\n";
        for (const DateReference& reference : references)
            block += "- \"" + reference.phrase + "\" = " + reference.date + "\n";
    }
    return block;
}

// Rules for a transcript handled in one prompt. The metadata and grammar rules are present
// whatever the flags say, so with all flags off and no date the result is those two lines.
std::string single_section_rules(const SectionFlags& f, const std::optional<std::string>& recording_date,
                                 const std::vector<DateReference>& references)
{
    // Kept in a named variable because lines stores a view of it; a temporary would be gone before
    // join reads it.
    const std::string date_block = recording_date_block(recording_date, references);
    std::vector<std::string_view> lines;
    // An empty part would still get a separator and put a blank line at the top. When present, the
    // block's own final line break plus the separator leaves one blank line before the first rule.
    if (!date_block.empty())
        lines.push_back(date_block);
    lines.push_back(kMetadataRule);
    if (f.summary)
        lines.push_back("- kernsamenvatting: beschrijf in 2-3 zinnen waar de vergadering over ging en wat de uitkomst "
                        "was. Maximaal 3 zinnen. Geef geen opsomming van alle onderwerpen.");
    if (f.decisions)
        lines.push_back(kDecisionsRule);
    if (f.action_items)
        lines.push_back(kActionItemsRule);
    if (f.themas)
        lines.push_back(
            "- themas: groepeer de vergadering in logische onderwerpen of agendapunten. Geef elk onderwerp een korte "
            "titel en beschrijf in 3-8 zinnen wat er is besproken. Vermeld relevante standpunten, spanningen of "
            "overwegingen die zijn gedeeld. Dit is de inhoudelijke context van de vergadering \u2014 niet een herhaling "
            "van besluiten of actiepunten.");
    // Asks for an empty array when there is no case, so that the key stays in the answer instead
    // of being left out.
    if (f.casuistiek)
        lines.push_back(
            "- casuistiek (besproken dossiers): vul in als de vergadering een inhoudelijke bespreking bevat van een "
            "zaak, dossier, casus, cli\u00ebntsituatie of juridisch/organisatorisch probleem van een specifieke partij. "
            "Voorbeelden: een geschil tussen partijen, een ontslagzaak, een strafrechtelijk onderzoek, een "
            "contractueel conflict, een complexe cli\u00ebntsituatie. Vat per dossier samen: wat is de kernvraag, welke "
            "strategie wordt gevolgd, welke acties zijn afgesproken met wie en wanneer. Als er geen casu\u00efstiek is, "
            "geef een lege array [].");
    if (f.attention_points)
        lines.push_back("- aandachtspunten: punten die aandacht vereisen, risico's, zorgen.");
    if (f.open_questions)
        lines.push_back("- openstaande_vragen: vragen die nog beantwoord moeten worden.");
    lines.push_back(kGrammarRule);
    return join(lines, "\n");
}

// Rules for one part of a longer transcript. Metadata, attention points and open questions have no
// line here, matching json_keys_chunk, so the flags for the last two have no effect.
std::string chunk_section_rules(const SectionFlags& f, const std::optional<std::string>& recording_date,
                                const std::vector<DateReference>& references)
{
    const std::string date_block = recording_date_block(recording_date, references);
    std::vector<std::string_view> lines;
    if (!date_block.empty())
        lines.push_back(date_block);
    if (f.summary)
        lines.push_back("- kernsamenvatting: maximaal 3 zinnen over de inhoud van dit chunk.");
    // The same decision and action item texts as in the single prompt, so a meeting is judged
    // alike whether or not it was split.
    if (f.decisions)
        lines.push_back(kDecisionsRule);
    if (f.action_items)
        lines.push_back(kActionItemsRule);
    // The limit of three applies per chunk; the reduce rules later ask for related themes to be
    // joined into 3-8 for the whole meeting.
    if (f.themas)
        lines.push_back("- themas: identificeer de hoofdonderwerpen in dit deel van de vergadering en beschrijf wat er "
                        "per onderwerp werd besproken. Maximaal 3 themas per chunk. Geef elk onderwerp een korte titel "
                        "en beschrijf in 3-8 zinnen de inhoud.");
    if (f.casuistiek)
        lines.push_back(
            "- casuistiek (besproken dossiers): vul in als dit chunk een inhoudelijke bespreking bevat van een zaak, "
            "dossier, casus, cli\u00ebntsituatie of juridisch/organisatorisch probleem van een specifieke partij. "
            "Voorbeelden: een geschil tussen partijen, een ontslagzaak, een strafrechtelijk onderzoek, een "
            "contractueel conflict, een complexe cli\u00ebntsituatie. Vat per dossier samen: kernvraag, strategie, en "
            "acties met wie en wanneer. Anders lege array.");
    lines.push_back(kGrammarRule);
    return join(lines, "\n");
}

// Rules for the final combining step. The decisions and action_items flags are not consulted,
// because the opening rule excludes those lists from this answer. It takes no recording date, so
// no date block is added.
std::string reduce_section_rules(const SectionFlags& f)
{
    std::vector<std::string_view> lines = {kReduceOpening, kMetadataRule};
    if (f.summary)
        lines.push_back("- kernsamenvatting: beschrijf in 2-3 zinnen waar de vergadering over ging en wat de uitkomst "
                        "was. Maximaal 3 zinnen, ongeacht de gespreksduur. Geef geen opsomming van alle onderwerpen.");
    // Names the case where merging goes too far: two themes that share a broad subject but treat
    // different aspects have to stay separate.
    if (f.themas)
        lines.push_back(
            "- themas: combineer de themas uit alle chunks. Voeg verwante onderwerpen die in meerdere chunks "
            "voorkomen samen tot \u00e9\u00e9n thema \u2014 maar alleen als ze echt over hetzelfde onderwerp gaan. Twee "
            "onderwerpen die beide over \"personeel\" gaan maar verschillende aspecten behandelen, blijven apart. Het "
            "eindresultaat bevat 3-8 themas die samen de volledige vergadering dekken.");
    if (f.casuistiek)
        lines.push_back(
            "- casuistiek (besproken dossiers): als de chunks casu\u00efstiek bevatten, voeg dan een sectie "
            "'casuistiek' (besproken dossiers) toe met per dossier: naam of omschrijving van de zaak, kernvraag, "
            "gekozen strategie, en de bijbehorende actiepunten met wie en wanneer. Anders lege array.");
    if (f.attention_points)
        lines.push_back("- aandachtspunten: verzamel alle aandachtspunten, risico's en zorgen uit de chunks.");
    if (f.open_questions)
        lines.push_back("- openstaande_vragen: verzamel alle onbeantwoorde vragen uit de chunks.");
    return join(lines, "\n");
}

// Rules for an intermediate step that merges a group of chunk answers. Unlike the final step it
// retains decisions and action items, since anything dropped here would be lost to the step after
// it. With all flags off, just the opening instruction remains.
std::string batch_reduce_rules(const SectionFlags& f)
{
    std::vector<std::string_view> lines = {
        "BELANGRIJK: Dit is een tussenstap. Verwijder NIETS \u2014 behoud alle items uit alle chunks. Alleen echte "
        "duplicaten (identieke items in andere woorden) mogen worden samengevoegd."};
    if (f.summary)
        lines.push_back("- kernsamenvatting: maximaal 3 zinnen over de gecombineerde inhoud.");
    // A shorter definition than the one used for transcripts: here the decisions already exist and
    // merely have to be kept, apart from identical duplicates.
    if (f.decisions)
        lines.push_back("- besluiten: behoud ALLE besluiten. Verwijder alleen identieke duplicaten. Een besluit is een "
                        "expliciete keuze die de groep heeft vastgesteld. Observaties zijn geen besluiten.");
    if (f.action_items)
        lines.push_back(
            "- actiepunten: behoud ALLE actiepunten met wie en wanneer. Verwijder alleen identieke duplicaten.");
    if (f.themas)
        lines.push_back(
            "- themas: behoud alle themas. Voeg alleen verwante onderwerpen over exact hetzelfde onderwerp samen.");
    if (f.casuistiek)
        lines.push_back("- casuistiek (besproken dossiers): behoud alle besproken dossiers met dossier, kernvraag, "
                        "strategie en actiepunten. Als geen casu\u00efstiek aanwezig, lege array.");
    return join(lines, "\n");
}

// Lists the user's terms in the given order, separated by commas and otherwise unchanged: "Alfa"
// and "Beta" end the block with "Termen: Alfa, Beta". No list or an empty one gives an empty
// string, so the heading does not appear without terms.
std::string glossary_block(const std::optional<std::vector<std::string>>& terms)
{
    if (!terms || terms->empty())
        return {};
    std::string block =
        "\nWOORDENLIJST\nDe volgende termen zijn door de gebruiker opgegeven en kunnen vaktermen, namen van personen, "
        "organisaties, producten, afkortingen of andere specifieke begrippen bevatten. Gebruik deze termen EXACT zoals "
        "ze hieronder staan geschreven. Vertaal, corrigeer of verNederlands ze NIET. Als deze termen in het transcript "
        "voorkomen, neem ze dan letterlijk over in de notulen.\nTermen: ";
    for (std::size_t i = 0; i < terms->size(); ++i) {
        if (i > 0)
            block += ", ";
        block += (*terms)[i];
    }
    block += "\n";
    return block;
}

// Adds the user's free text under its own heading. Text of nothing but whitespace counts as
// absent; otherwise the outer whitespace is trimmed and line breaks inside the text remain.
std::string extra_instructions_block(const std::optional<std::string>& instructions)
{
    if (!instructions)
        return {};
    const std::string_view text = utf8::trim(*instructions);
    if (text.empty())
        return {};
    // The view is converted to a string because operator+ does not join a character literal with a
    // string_view.
    return "\nEXTRA INSTRUCTIES VAN GEBRUIKER:\n" + std::string(text) + "\n";
}

// Urges the model to record each work-related commitment as an action item. It depends on the
// action_items flag because it would otherwise ask for entries under a key the prompt does not
// list.
std::string completeness_block(const SectionFlags& flags)
{
    if (!flags.action_items)
        return {};
    return "\nVOLLEDIGHEID: Lees het transcript regel voor regel. Als een spreker een werkgerelateerde toezegging doet "
           "(\"ik maak X\", \"ik pak Y op\", \"ik zet dat op mijn lijstje\", \"dat regel ik\"), noteer dit als "
           "actiepunt. Negeer priv\u00e9zaken en smalltalk. Sla geen enkele zakelijke toezegging over, ook niet als het "
           "terloops wordt gezegd.\n";
}

} // namespace scribolant::summarization
