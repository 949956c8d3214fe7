#pragma once

// Every text of the core that can reach the user, in one place to be reviewed. The page shows
// the error of a command as it is, so each is a whole French sentence; the details of a failed
// join follow kJoinFailed.

namespace zelvo::core {

// probe_video
inline constexpr const char* kUnrecognisedVideo = "Format vidéo non reconnu ou non pris en charge.";

// The source video of any command, reopened for it: the file chosen is no longer at its path
// (moved, renamed, deleted, or another file put in its place), or it was written to while the
// command read it.
inline constexpr const char* kSourceGone =
    "La vidéo n'est plus là : elle a été déplacée, renommée ou supprimée depuis son ouverture.";
inline constexpr const char* kSourceChanged =
    "La vidéo a été modifiée pendant la conversion : le résultat ne serait pas celui de la "
    "vidéo ouverte.";

// An export whose source's picture stops, cut short, before the end its header announced: a
// format string with where the frames stop and where they were announced to end, in seconds
// written the French way ("2,9").
inline constexpr const char* kSourceEndsEarly =
    "La vidéo se termine plus tôt qu'annoncé : ses images s'arrêtent vers {} s au lieu de "
    "{} s. Choisissez une fin avant {} s.";

// A run of ffmpeg that went on far longer than its work could take, and was stopped: the
// source no longer answers (a stalled mount, a file that never ends).
inline constexpr const char* kSourceTimedOut =
    "La vidéo ne répond plus : sa lecture a dépassé de loin le temps prévu et a été arrêtée. "
    "Elle se trouve peut-être sur un disque ou un partage qui ne répond pas.";

// Renders of the estimate, the fit and the preview.
inline constexpr const char* kClipEncodingFailed = "Encodage de l'extrait impossible.";
// The answer of a request that a newer one of its kind replaced before it was done. The page
// never shows it: by then it only waits for the newer answer.
inline constexpr const char* kSuperseded = "Remplacée par une demande plus récente.";

// export_animation. The page recognises kCancelled, the answer of a cancelled export, and shows
// nothing for it. kConversionFailed heads every other failure, followed by what went wrong.
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kConversionFailed = "La conversion a échoué.\n";
// An export that went on far longer than its selection could take, and was stopped.
inline constexpr const char* kExportTimedOut =
    "La conversion a échoué.\nElle a dépassé de loin le temps prévu pour cette sélection et a "
    "été arrêtée : la vidéo ne répond peut-être plus. La destination n'a pas été modifiée.";
inline constexpr const char* kIncompleteAnimation = "Le fichier écrit est vide ou incomplet.";
// What a failure calls a file the export made for itself in its temporary folder.
inline constexpr const char* kPrivateFileName = "(fichier temporaire de la conversion)";
// The export's temporary folder went away while it rendered (a cleaner, another program).
inline constexpr const char* kTemporaryFolderGone =
    "Le dossier temporaire de la conversion a disparu pendant le rendu.";
inline constexpr const char* kStillOverLimit =
    "Le fichier dépasse encore le poids maximal, même avec des réglages plus légers. "
    "Raccourcis la sélection ou baisse les réglages.";

// The export's destination.
inline constexpr const char* kNoDestination =
    "Aucune destination : choisissez l'emplacement de l'animation dans la fenêtre "
    "d'enregistrement.";
inline constexpr const char* kDestinationIsAFolder =
    "La destination est un dossier : choisissez un nom de fichier.";
inline constexpr const char* kDestinationIsTheSource =
    "La destination est la vidéo source elle-même : choisissez un autre nom de fichier.";
inline constexpr const char* kDestinationIsNoPlainFile =
    "La destination n'est pas un fichier ordinaire : choisissez un autre nom de fichier.";
inline constexpr const char* kDestinationLinkRefused =
    "La destination passe par un lien qu'un autre utilisateur a posé dans un dossier partagé : "
    "choisissez un autre nom de fichier.";
inline constexpr const char* kCannotWriteFolder =
    "Impossible d'écrire dans le dossier de destination : ";

// Our own GIF engine: the frames it keeps between its two passes, and what ffmpeg hands it.
inline constexpr const char* kEngineStore = "Écriture des images intermédiaires impossible.";
inline constexpr const char* kEngineFrames = "Images de ffmpeg illisibles : ";

// Joining the parts of an export rendered in segments: kJoinFailed, then one of the details.
inline constexpr const char* kJoinFailed = "Assemblage des parties impossible : ";
inline constexpr const char* kNoSegment = "aucun segment";
inline constexpr const char* kIncompletePart = "partie incomplète";
inline constexpr const char* kSegmentWithoutFrame = "segment sans image";
inline constexpr const char* kTruncatedFile = "fichier tronqué";
inline constexpr const char* kNotAGif = "pas un fichier GIF";
inline constexpr const char* kNoColourTable = "image sans table de couleurs";
inline constexpr const char* kUnknownGifBlock = "bloc GIF inconnu";
inline constexpr const char* kSegmentSizesDiffer = "segments de tailles différentes";
inline constexpr const char* kNotAPng = "pas un fichier PNG";
inline constexpr const char* kBadFrameControl = "fcTL invalide";
inline constexpr const char* kBadFrameData = "fdAT invalide";
inline constexpr const char* kBadAnimationControl = "acTL invalide";
inline constexpr const char* kDefaultImageOutsideAnimation = "image par défaut hors de l'animation";
inline constexpr const char* kSegmentHeadersDiffer =
    "segments d'en-têtes ou de palettes différents";
inline constexpr const char* kPartialFirstFrame = "première image d'un segment partielle";

}  // namespace zelvo::core
