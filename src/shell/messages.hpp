#pragma once

// The French texts the window shell writes itself, in one place for review. Texts of GLib, of
// the system and of the argument checks pass through unchanged.
#include <string>
#include <string_view>

namespace zelvo::shell::messages {

// Plug-in calls.
inline std::string call_refused(std::string_view name) {
  return "Appel refusé : " + std::string(name) + " n'est pas autorisé.";
}
inline constexpr const char* kUrlRefused =
    "Adresse refusée : seules les adresses mailto:, tel:, http: et https: peuvent être ouvertes.";
inline constexpr const char* kNoWindow = "Aucune fenêtre.";

// The bridge.
inline constexpr const char* kMalformedCall = "Appel mal formé.";
inline constexpr const char* kCallTooLong = "Appel trop long : plus d'un Mio de texte.";
inline constexpr const char* kInternalError = "Erreur interne.";
inline constexpr const char* kUnanswered = "L'appel s'est terminé sans réponse.";

// The file manager and URLs.
inline constexpr const char* kRevealFailed =
    "Impossible d'afficher le fichier dans le gestionnaire de fichiers.";
inline constexpr const char* kRevealRefused =
    "Affichage refusé : seule une animation exportée depuis cette fenêtre peut être montrée dans "
    "le gestionnaire de fichiers.";
inline constexpr const char* kOpenUrlFailed = "Impossible d'ouvrir l'adresse.";

// Sharing a finished animation.
inline constexpr const char* kShareRefused =
    "Partage refusé : seule une animation exportée depuis cette fenêtre peut être copiée ou "
    "glissée.";
inline constexpr const char* kShareFailed = "Impossible de partager l'animation.";
inline constexpr const char* kDragFailed = "Impossible de glisser l'animation.";
inline std::string copy_failed(std::string_view reason) {
  std::string text = "Impossible de copier l'animation";
  if (!reason.empty()) text += " : " + std::string(reason);
  return text + ".";
}

// Dialogs.
inline constexpr const char* kOpenDialogTitle = "Choisir une vidéo";
inline constexpr const char* kSaveDialogTitle = "Enregistrer l'animation";
inline constexpr const char* kOpenButton = "_Ouvrir";
inline constexpr const char* kSaveButton = "_Enregistrer";
inline constexpr const char* kCancelButton = "_Annuler";

}  // namespace zelvo::shell::messages
