<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr">
<context>
    <name></name>
    <message id="Add">
        <source>Add</source>
        <translation>Ajouter</translation>
    </message>
    <message id="AddAUser">
        <source>Add a user</source>
        <translation>Ajouter un utilisateur</translation>
    </message>
    <message id="AnErrorOccured">
        <source>An error occurred</source>
        <translation>Une erreur est survenue</translation>
    </message>
    <message id="AnErrorOccuredWhileDeletingTheUser">
        <source>An error occurred while deleting the user</source>
        <translation>Une erreur est survenue lors de la suppression de l’utilisateur</translation>
    </message>
    <message id="AnErrorOccuredPleaseCheckTheDomainOrTheInternetConnection">
        <source>An error occurred. Check the domain or the internet connection.</source>
        <translation>Une erreur est survenue. Vérifiez le nom de domaine ou la connexion à Internet.</translation>
    </message>
    <message id="Authenticate">
        <source>Authenticate</source>
        <translation>S’authentifier</translation>
    </message>
    <message id="BuildingCache">
        <source>Building local cache %d / %d</source>
        <translation>Construction du cache local %d / %d</translation>
    </message>
    <message id="Cancel">
        <source>Cancel</source>
        <translation>Annuler</translation>
    </message>
    <message id="CheckingChanges">
        <source>Checking changes %d / %d</source>
        <translation>Vérification des changements %d / %d</translation>
    </message>
    <message id="DeleteTheUser">
        <source>Delete the user</source>
        <translation>Supprimer l’utilisateur</translation>
    </message>
    <message id="DownloadMyFoldersAutomatically">
        <source>Download &quot;My Folders&quot; automatically</source>
        <translation>Télécharger «&#xa0;Mes Dossiers&#xa0;» automatiquement</translation>
    </message>
    <message id="IAmABusinessWithADedicatedInstance">
        <source>I am a business with a dedicated instance</source>
        <translation>Je suis une entreprise avec une instance dédiée</translation>
    </message>
    <message id="IAmAPrivateIndividualOrASmallBusiness">
        <source>I am a private individual / small business</source>
        <translation>Je suis un particulier / indépendant</translation>
    </message>
    <message id="Information">
        <source>Information</source>
        <translation>Information</translation>
    </message>
    <message id="Ok">
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message id="Open">
        <source>Open</source>
        <translation>Ouvrir</translation>
    </message>
    <message id="OpenTheMainWindow">
        <source>Open the main window</source>
        <translation>Ouvrir la fenêtre principale</translation>
    </message>
    <message id="Pause">
        <source>Pause</source>
        <translation>Pause</translation>
    </message>
    <message id="PauseOrRestartTheSynchronisation">
        <source>Pause or restart the synchronisation</source>
        <translation>Mettre en pause ou reprendre la synchronisation</translation>
    </message>
    <message id="PleaseInputTheDomainOfYourInstance">
        <source>Enter the domain of your instance.</source>
        <translation>Saisissez le nom de domaine de votre instance.</translation>
    </message>
    <message id="Quit">
        <source>Quit</source>
        <translation>Quitter</translation>
    </message>
    <message id="QuitTheApp">
        <source>Quit the app</source>
        <translation>Quitter l’application</translation>
    </message>
    <message id="Retry">
        <source>Retry</source>
        <translation>Réessayer</translation>
    </message>
    <message id="Start">
        <source>Start</source>
        <translation>Démarrer</translation>
    </message>
    <message id="StartAtLogin">
        <source>Start at login</source>
        <translation>Lancer à l’ouverture de session</translation>
    </message>
    <message id="Status">
        <source>Status: %s</source>
        <translation>État&#xa0;: %s</translation>
    </message>
    <message id="Synchronised">
        <source>Synchronized</source>
        <translation>Synchronisé</translation>
    </message>
    <message id="Syncing">
        <source>Syncing %d items</source>
        <translation>Synchronisation de %d éléments</translation>
    </message>
    <message id="Unknown">
        <source>Unknown</source>
        <translation>Inconnu</translation>
    </message>
    <message id="UpdatingTheDatabase">
        <source>Updating the database ...</source>
        <translation>Mise à jour de la base ...</translation>
    </message>
    <message id="User">
        <source>User</source>
        <translation>Utilisateur</translation>
    </message>
    <message id="UserAddedSuccessfully">
        <source>User added successfully</source>
        <translation>Utilisateur ajouté avec succès</translation>
    </message>
    <message id="UserMustReauthenticate">
        <source>The user %s on domain %s must re-authenticate</source>
        <translation>L’utilisateur %s sur le domaine %s doit se reconnecter</translation>
    </message>
    <message id="UserReauthenticatedSuccessfully">
        <source>User re-authenticated successfully</source>
        <translation>Utilisateur réauthentifié avec succès</translation>
    </message>
    <message id="WouldYouLikeToDeleteTheUser">
        <source>Would you like to delete the user %s on %s?</source>
        <translation>Voulez-vous supprimer l’utilisateur %s sur %s&#xa0;?</translation>
    </message>
    <message id="KeepSyncingInTheBackground">
        <source>Keep syncing in the background</source>
        <translation>Continuer la synchronisation en arrière-plan</translation>
    </message>
    <message id="QuitOrKeepSyncing">
        <source>Quit Vantry-Desktop, or keep syncing your files in the background? Start Vantry-Desktop again to open this window.</source>
        <translation>Quitter Vantry-Desktop, ou continuer à synchroniser vos fichiers en arrière-plan&#xa0;? Relancez Vantry-Desktop pour rouvrir cette fenêtre.</translation>
    </message>
    <message id="DeleteTheUserQuestion">
        <source>Delete the user?</source>
        <translation>Supprimer l’utilisateur&#xa0;?</translation>
    </message>
    <message id="SyncingOne">
        <source>Syncing %d item</source>
        <translation>Synchronisation de %d élément</translation>
    </message>
</context>
</TS>
