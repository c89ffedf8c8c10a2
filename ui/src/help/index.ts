// The help index: categories, articles and questions. Part of the main
// script, so the search and the question list need no article module; each
// category's texts load on first use.

import type { ComponentType } from 'react';

export type HelpModule = Record<string, ComponentType | undefined>;
type Loader = () => Promise<HelpModule>;

export interface HelpCategory {
  id: string;
  label: string;
  description: string;
}

export interface HelpArticle {
  id: string;
  title: string;
  category: string;
  keywords: string[];
  summary: string;
  loader: Loader;
  exportName: string;
  relatedArticles?: string[];
}

export interface FaqEntry {
  id: string;
  question: string;
  answer: string;
  relatedArticleId?: string;
}

export const helpCategories: HelpCategory[] = [
  { id: 'getting-started', label: 'Aan de slag', description: 'Installatie, de eerste stappen en uw eerste opname.' },
  { id: 'recording', label: 'Opnemen', description: 'Tips voor kwaliteit, microfoons en pauzeren.' },
  { id: 'transcription', label: 'Transcriptie', description: 'Hoe Scribolant spraak en sprekers herkent.' },
  { id: 'minutes', label: 'Notulen', description: 'Notulen genereren, bewerken en configureren.' },
  { id: 'exporting', label: 'Exporteren', description: 'Word-, ODF- en PDF-export voor uw documenten.' },
  { id: 'word-lists', label: 'Woordenlijsten', description: 'Namen en vaktermen goed schrijven in de notulen.' },
  { id: 'settings-security', label: 'Instellingen', description: 'Privacy, bewaartermijn, back-up en beveiliging.' },
  { id: 'system-performance', label: 'Prestaties', description: 'Welke laptop, GPU vs CPU en verwerkingssnelheid.' },
];

// One module per category, fetched once by the bundler's dynamic import.
export const categoryLoaders: Record<string, Loader> = {
  'getting-started': () => import('./articles/gettingStarted'),
  recording: () => import('./articles/recording'),
  transcription: () => import('./articles/transcription'),
  minutes: () => import('./articles/minutes'),
  exporting: () => import('./articles/exporting'),
  'word-lists': () => import('./articles/wordLists'),
  'settings-security': () => import('./articles/settingsAndSecurity'),
  'system-performance': () => import('./articles/systemAndPerformance'),
};

type Row = [id: string, title: string, category: string, exportName: string, summary: string, keywords: string, related?: string];

// Keywords are separated by commas; related ids by spaces.
const ROWS: Row[] = [
  ['first-recording', 'Uw eerste opname maken', 'getting-started', 'FirstRecordingArticle', 'Stap voor stap van een nieuwe opname tot de eerste notulen.', 'eerste opname, opnemen, starten, beginnen, nieuwe opname, vergadering, stappen, uitleg, handleiding', 'recording-quality-tips how-minutes-generated'],
  ['what-scribolant-does', 'Wat doet Scribolant precies?', 'getting-started', 'WhatScribolantDoesArticle', 'Scribolant maakt van een vergaderopname een transcript en notulen, op uw eigen computer.', 'wat doet, uitleg, functies, transcriptie, notulen, lokaal, offline, overzicht, introductie', 'data-protection how-minutes-generated'],
  ['recording-quality-tips', 'Tips voor de beste opnamekwaliteit', 'recording', 'RecordingQualityTipsArticle', 'Zo klinkt uw opname helder genoeg voor een goed transcript.', 'kwaliteit, geluid, tips, ruis, galm, afstand, microfoon, verstaanbaar, helder', 'external-microphone speaker-recognition'],
  ['external-microphone', 'Een externe microfoon gebruiken', 'recording', 'ExternalMicrophoneArticle', 'Een losse microfoon kiezen en instellen in Scribolant.', 'microfoon, extern, usb, headset, vergadermicrofoon, kiezen, instellen, apparaat, koppelen', 'recording-quality-tips mic-disconnect'],
  ['pause-resume', 'Opname pauzeren en hervatten', 'recording', 'PauseResumeArticle', 'Een opname even stilzetten en daarna in dezelfde opname verdergaan.', 'pauze, pauzeren, hervatten, doorgaan, stoppen, onderbreken, schorsing, opname'],
  ['mic-disconnect', 'Wat als mijn microfoon losgekoppeld raakt?', 'recording', 'MicDisconnectArticle', 'Wat er met uw opname gebeurt als de microfoon wegvalt.', 'losgekoppeld, microfoon, weg, kabel, bluetooth, storing, onderbroken, opname, verloren'],
  ['audio-upload', 'Een bestaand audiobestand uploaden', 'recording', 'AudioUploadArticle', 'Een eerder gemaakte opname laten verwerken tot transcript en notulen.', 'uploaden, audiobestand, bestand, wav, mp3, m4a, importeren, bestaande opname, dictafoon', 'first-recording recording-quality-tips speaker-recognition-help'],
  ['speaker-recognition', 'Hoe werkt de sprekersherkenning?', 'transcription', 'SpeakerRecognitionArticle', 'Hoe Scribolant stemmen onderscheidt en per spreker groepeert.', 'sprekers, sprekersherkenning, stemmen, herkennen, spreker, deelnemers, wie zegt wat, toewijzing', 'correct-speakers short-word-wrong-speaker external-microphone'],
  ['speaker-recognition-help', 'Scribolant helpen de juiste sprekers te herkennen', 'transcription', 'SpeakerRecognitionHelpArticle', 'Met het aantal deelnemers en een goede opname herkent Scribolant sprekers beter.', 'sprekers, aantal deelnemers, deelnemers, helpen, verbeteren, herkenning, stemmen, tips', 'speaker-recognition correct-speakers recording-quality-tips'],
  ['correct-speakers', 'Sprekers corrigeren en samenvoegen', 'transcription', 'CorrectSpeakersArticle', 'Sprekers een naam geven, zinnen verplaatsen en dubbele sprekers samenvoegen.', 'corrigeren, samenvoegen, hernoemen, naam, spreker, verkeerd, aanpassen, toewijzen', 'speaker-recognition short-word-wrong-speaker'],
  ['short-word-wrong-speaker', 'Waarom staat een kort woord soms bij de verkeerde spreker?', 'transcription', 'ShortWordWrongSpeakerArticle', 'Korte reacties als "ja" zijn moeilijk aan een stem te koppelen.', 'kort woord, verkeerde spreker, ja, nee, reactie, tussenwerpsel, fout, toewijzing', 'correct-speakers speaker-recognition'],
  ['edit-transcript', 'Het transcript bewerken', 'transcription', 'EditTranscriptArticle', 'Tekst verbeteren, zinnen splitsen en wijzigingen ongedaan maken.', 'transcript, bewerken, aanpassen, tekst, corrigeren, zin, splitsen, ongedaan maken', 'edit-minutes correct-speakers'],
  ['background-transcription', 'Achtergrondtranscriptie', 'transcription', 'BackgroundTranscriptionArticle', 'Het transcript al tijdens de opname laten maken, op computers met genoeg geheugen.', 'achtergrond, achtergrondtranscriptie, tijdens opname, sneller, werkgeheugen, geheugen, ram, 12 gb', 'processing-slow which-laptop'],
  ['meeting-queue', 'Meerdere vergaderingen na elkaar verwerken (wachtrij)', 'transcription', 'MeetingQueueArticle', 'Vergaderingen in de wachtrij zetten; Scribolant verwerkt ze een voor een.', 'wachtrij, meerdere, na elkaar, tegelijk, verwerken, queue, volgorde, vergaderingen', 'processing-slow resume-interrupted'],
  ['resume-interrupted', 'Verwerking voortzetten na afsluiten of crash', 'transcription', 'ResumeInterruptedArticle', 'Wat er gebeurt als Scribolant tijdens de verwerking stopt.', 'onderbroken, crash, afgesloten, voortzetten, hervatten, verwerking, vastgelopen, herstel', 'meeting-queue processing-slow'],
  ['how-minutes-generated', 'Hoe worden de notulen gegenereerd?', 'minutes', 'HowMinutesGeneratedArticle', 'Een taalmodel op uw computer zet het transcript om in notulen.', 'notulen, genereren, taalmodel, ai, samenvatting, lokaal, hoe werkt, verslag', 'default-minutes-sections minutes-configure'],
  ['edit-minutes', 'Notulen bewerken', 'minutes', 'EditMinutesArticle', 'Velden van de notulen aanpassen en uw wijzigingen terugdraaien.', 'notulen, bewerken, aanpassen, wijzigen, corrigeren, besluiten, actiepunten, terugdraaien', 'edit-transcript export-contents'],
  ['minutes-configure', 'Notulen configureren: secties en eigen instructies', 'minutes', 'MinutesConfigureArticle', 'Kiezen welke secties de notulen krijgen en eigen instructies meegeven.', 'configureren, secties, instructies, eigen instructies, opties, instellen, notulen, onderdelen', 'default-minutes-sections how-minutes-generated'],
  ['default-minutes-sections', 'Wat staat er in de standaard notulen?', 'minutes', 'DefaultMinutesSectionsArticle', 'De onderdelen die Scribolant standaard in de notulen zet.', 'standaard, secties, onderdelen, besluiten, actiepunten, samenvatting, agendapunten, inhoud', 'minutes-configure how-minutes-generated'],
  ['export-word', 'Exporteren naar Word (.docx)', 'exporting', 'ExportWordArticle', 'Transcript of notulen opslaan als Word-document.', 'word, docx, exporteren, export, document, opslaan, microsoft, tekstverwerker', 'export-contents export-odf export-pdf'],
  ['export-odf', 'Exporteren naar ODF (.odt)', 'exporting', 'ExportOdfArticle', 'Transcript of notulen opslaan als OpenDocument-tekst.', 'odf, odt, opendocument, exporteren, export, document, opslaan, libreoffice', 'export-contents export-word export-pdf'],
  ['export-contents', 'Wat staat er in het geëxporteerde document?', 'exporting', 'ExportContentsArticle', 'Welke gegevens een exportdocument bevat, met de AI-vermelding.', 'inhoud, export, document, ai-disclosure, vermelding, sprekers, datum, gegevens', 'export-word export-odf export-pdf'],
  ['export-pdf', 'Exporteren naar PDF', 'exporting', 'ExportPdfArticle', 'Transcript of notulen opslaan als PDF om te delen.', 'pdf, exporteren, export, delen, afdrukken, printen, document, opslaan', 'export-contents export-word export-odf'],
  ['word-lists-what', 'Wat zijn woordenlijsten en waarom zijn ze nuttig?', 'word-lists', 'WordListsWhatArticle', 'Woordenlijsten helpen namen en vaktermen goed te schrijven in de notulen.', 'woordenlijst, woordenlijsten, vaktermen, namen, spelling, termen, afkortingen, nauwkeurigheid', 'word-lists-create word-lists-formats'],
  ['word-lists-create', 'Een woordenlijst aanmaken en importeren', 'word-lists', 'WordListsCreateArticle', 'Een lijst maken, termen invullen of een bestand importeren.', 'woordenlijst, aanmaken, nieuwe lijst, importeren, termen, actief, bewerken, verwijderen', 'word-lists-what word-lists-formats'],
  ['word-lists-formats', 'Bestandsformaten voor woordenlijsten', 'word-lists', 'WordListsFormatsArticle', 'Welke bestanden u kunt importeren: .txt, .docx en .odt.', 'bestandsformaat, formaat, txt, docx, odt, importeren, bestand, tekstbestand', 'word-lists-create word-lists-what'],
  ['settings-overview', 'Overzicht van alle instellingen', 'settings-security', 'SettingsOverviewArticle', 'Alle onderdelen van het scherm Instellingen op een rij.', 'instellingen, overzicht, opties, exportmap, microfoon, modellen, versie, voorkeuren', 'retention-avg data-protection'],
  ['retention-avg', 'Bewaartermijn instellen (AVG)', 'settings-security', 'RetentionAvgArticle', 'Oude vergaderingen automatisch laten verwijderen na een gekozen termijn.', 'bewaartermijn, avg, gdpr, privacy, automatisch verwijderen, dagen, termijn, oude vergaderingen', 'data-protection backup-restore'],
  ['data-protection', 'Hoe Scribolant uw data beschermt', 'settings-security', 'DataProtectionArticle', 'Uw opnames blijven versleuteld op uw eigen computer.', 'privacy, beveiliging, versleuteling, encryptie, lokaal, cloud, veilig, gegevens, data', 'retention-avg backup-restore'],
  ['backup-restore', 'Back-up maken en herstellen', 'settings-security', 'BackupRestoreArticle', 'Al uw vergaderingen in een versleuteld bestand bewaren en terugzetten.', 'back-up, backup, back-ups, herstellen, herstel, restore, nieuwe laptop, nieuwe computer, andere computer, overstappen, overzetten, verhuizen, migratie, migreren, zip, bestand, wachtwoord, wachtwoorden', 'data-protection retention-avg'],
  ['delete-conversation', 'Een vergadering of audio verwijderen', 'settings-security', 'DeleteConversationArticle', 'Alleen de audio of de hele vergadering verwijderen.', 'verwijderen, wissen, vergadering, audio, opname, weggooien, prullenbak, opruimen', 'retention-avg backup-restore'],
  ['windows-hello', 'Inloggen met Windows Hello (vingerafdruk of gezicht)', 'settings-security', 'WindowsHelloArticle', 'Inloggen met vingerafdruk of gezicht is op dit systeem niet beschikbaar.', 'windows hello, vingerafdruk, gezicht, gezichtsherkenning, inloggen, biometrie, pincode, aanmelden', 'data-protection settings-overview'],
  ['feedback', 'Feedback geven', 'settings-security', 'FeedbackArticle', 'Een opmerking of probleem aan de makers van Scribolant sturen.', 'feedback, opmerking, probleem, melden, suggestie, contact, support, bericht', 'settings-overview data-protection'],
  ['data-locations', 'Waar slaat Scribolant data op?', 'settings-security', 'DataLocationsArticle', 'De mappen waarin Scribolant opnames, modellen en instellingen bewaart.', 'opslag, map, locatie, bestanden, waar, data, schijf, modellen, instellingen', 'data-protection backup-restore retention-avg delete-conversation'],
  ['minimum-system-requirements', 'Minimale systeemeisen', 'system-performance', 'MinimumSystemRequirementsArticle', 'Wat uw computer minimaal nodig heeft om Scribolant te gebruiken.', 'systeemeisen, minimaal, eisen, werkgeheugen, ram, processor, schijfruimte, besturingssysteem', 'which-laptop what-is-gpu processing-slow'],
  ['which-laptop', 'Welke laptop heb ik nodig?', 'system-performance', 'WhichLaptopArticle', 'Waar u op let bij een laptop voor Scribolant.', 'laptop, computer, kopen, aanschaf, advies, werkgeheugen, processor, snelheid', 'what-is-gpu gpu-vs-cpu processing-slow'],
  ['what-is-gpu', 'Wat is een GPU en heb ik er één nodig?', 'system-performance', 'WhatIsGpuArticle', 'Een grafische processor versnelt de verwerking, maar is niet verplicht.', 'gpu, grafische kaart, videokaart, grafische processor, nodig, versnelling, nvidia, vulkan', 'gpu-vs-cpu which-laptop'],
  ['gpu-vs-cpu', 'GPU vs. CPU: wat betekent dat voor mij?', 'system-performance', 'GpuVsCpuArticle', 'Het verschil in snelheid tussen verwerking op de processor en op een GPU.', 'gpu, cpu, processor, verschil, snelheid, verwerking, versnelling, vergelijking', 'what-is-gpu which-laptop processing-slow'],
  ['processing-slow', 'De verwerking duurt lang — wat kan ik doen?', 'system-performance', 'ProcessingSlowArticle', 'Waarom de verwerking tijd kost en hoe u die korter maakt.', 'langzaam, traag, duurt lang, snelheid, verwerking, versnellen, wachten, prestaties', 'which-laptop gpu-vs-cpu background-transcription'],
  ['ai-models-download', 'AI-modellen downloaden en herstellen', 'system-performance', 'AiModelsDownloadArticle', 'De AI-modellen eenmalig downloaden en een beschadigd model opnieuw ophalen.', 'ai-modellen, modellen, downloaden, download, herstellen, beschadigd, opnieuw, internet', 'minimum-system-requirements data-locations'],
];

export const helpArticles: HelpArticle[] = ROWS.map(([id, title, category, exportName, summary, keywords, related]) => ({
  id,
  title,
  category,
  exportName,
  summary,
  keywords: keywords.split(', '),
  loader: categoryLoaders[category],
  ...(related ? { relatedArticles: related.split(' ') } : {}),
}));

type FaqRow = [id: string, question: string, answer: string, related?: string];

const FAQ_ROWS: FaqRow[] = [
  ['is-data-safe', 'Wordt mijn data naar een cloud verstuurd?', 'Nee. Opnames, transcripten en notulen worden op uw eigen computer verwerkt en versleuteld bewaard.', 'data-protection'],
  ['how-long-recording', 'Hoe lang mag een vergadering duren?', 'Er is geen vaste grens; vergaderingen van meerdere uren worden in delen verwerkt. Langere opnames kosten wel meer verwerkingstijd.'],
  ['how-accurate-transcript', 'Hoe nauwkeurig is het transcript?', 'Bij een heldere opname is het transcript goed bruikbaar; namen en vaktermen gaan beter met een woordenlijst.', 'word-lists-what'],
  ['how-many-speakers', 'Hoeveel sprekers kan Scribolant herkennen?', 'Scribolant onderscheidt meerdere stemmen; het werkt het best als u het aantal deelnemers opgeeft.', 'speaker-recognition'],
  ['work-offline', 'Kan Scribolant volledig offline werken?', 'Ja. Alleen het eenmalig downloaden van de AI-modellen, de versiecontrole en feedback gebruiken internet.', 'data-protection'],
  ['need-gpu', 'Heb ik een GPU nodig?', 'Nee. Scribolant werkt ook op de processor; een geschikte GPU maakt de verwerking sneller.', 'gpu-vs-cpu'],
  ['edit-minutes', 'Kan ik de notulen aanpassen na generatie?', 'Ja. U kunt elk veld van de notulen bewerken en een wijziging terugdraaien.', 'edit-minutes'],
  ['export-formats', 'Welke exportformaten worden ondersteund?', 'Transcript en notulen kunt u exporteren naar Word (.docx), ODF (.odt) en PDF.', 'export-word'],
  ['export-audio', 'Kan ik de audio van een vergadering exporteren?', 'Ja. In het vergaderscherm kunt u de opname als WAV-bestand opslaan, zolang de audio niet is verwijderd.'],
  ['what-to-do-wrong-speaker', 'Wat doe ik als Scribolant een spreker verkeerd toewijst?', 'Wijs de zin toe aan de juiste spreker of voeg twee sprekers samen in het sprekerspaneel.', 'correct-speakers'],
  ['backup', 'Hoe maak ik een back-up?', 'Ga naar Instellingen, Back-up & Herstel, en kies een wachtwoord; Scribolant maakt een versleuteld back-upbestand.', 'backup-restore'],
  ['retention', 'Worden oude vergaderingen automatisch verwijderd?', 'Alleen als u een bewaartermijn kiest; standaard is dat een jaar. Onbeperkt bewaren kan ook.', 'retention-avg'],
  ['can-use-mac', 'Werkt Scribolant op een Mac?', 'Deze versie van Scribolant draait op Linux; een versie voor de Mac is er niet.'],
  ['multiple-mics', 'Kan ik meerdere microfoons tegelijk gebruiken?', 'Nee, Scribolant neemt op met één microfoon tegelijk. Gebruik voor een grote zaal een vergadermicrofoon.', 'external-microphone'],
  ['file-upload', 'Kan ik een bestaand audiobestand uploaden?', 'Ja, een bestaande opname kunt u laten verwerken zoals een nieuwe.', 'audio-upload'],
  ['what-if-slow', 'De verwerking duurt lang — wat nu?', 'De verwerking hangt af van de lengte van de opname en uw computer. Laat Scribolant open en sluit zware programma’s.', 'processing-slow'],
  ['ai-disclosure', 'Waarom staat er een AI-disclosure in het exportdocument?', 'Lezers moeten kunnen zien dat de tekst met AI is gemaakt; controleer de inhoud altijd zelf.', 'export-contents'],
  ['delete-conversation', 'Kan ik een vergadering of audio verwijderen?', 'Ja. U kunt alleen de audio verwijderen en de teksten houden, of de hele vergadering.', 'delete-conversation'],
  ['multiple-meetings-queue', 'Kan ik meerdere vergaderingen tegelijk laten verwerken?', 'Scribolant verwerkt één vergadering tegelijk; de andere wachten in de wachtrij en starten vanzelf.', 'meeting-queue'],
  ['crash-recovery', 'Scribolant werd afgesloten tijdens de verwerking. Ben ik mijn data kwijt?', 'Nee. De opname blijft bewaard; bij de volgende start meldt Scribolant de onderbroken verwerking en kunt u opnieuw starten.', 'resume-interrupted'],
  ['why-expected-speakers', 'Waarom vraagt Scribolant hoeveel deelnemers er waren?', 'Met het aantal deelnemers verdeelt de sprekersherkenning de stemmen nauwkeuriger.', 'speaker-recognition-help'],
  ['windows-hello-login', 'Kan ik inloggen met mijn vingerafdruk of gezicht?', 'Nee, op dit systeem is inloggen met vingerafdruk of gezicht niet beschikbaar; u logt in met uw wachtwoord.', 'windows-hello'],
  ['cloud-act', 'Wat is de Cloud Act en waarom is dat relevant?', 'Een Amerikaanse wet waarmee diensten gegevens uit hun cloud moeten afgeven. Scribolant verwerkt alles lokaal, dus uw vergaderingen staan niet in zo’n cloud.', 'data-protection'],
];

export const faqEntries: FaqEntry[] = FAQ_ROWS.map(([id, question, answer, related]) => ({
  id,
  question,
  answer,
  ...(related ? { relatedArticleId: related } : {}),
}));

export function articleById(id: string): HelpArticle | undefined {
  return helpArticles.find((a) => a.id === id);
}

export function articlesOfCategory(categoryId: string): HelpArticle[] {
  return helpArticles.filter((a) => a.category === categoryId);
}

export function categoryById(id: string): HelpCategory | undefined {
  return helpCategories.find((c) => c.id === id);
}

export const HELP_HASH = '#help';

// Opens an article from anywhere: the help page reads the hash.
export function openHelpArticle(id: string): void {
  window.location.hash = `help/${id}`;
  window.dispatchEvent(new CustomEvent('scribolant:navigate', { detail: { page: 'help' } }));
}
