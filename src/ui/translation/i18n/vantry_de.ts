<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name></name>
    <message id="Add">
        <source>Add</source>
        <translation>Hinzufügen</translation>
    </message>
    <message id="AddAUser">
        <source>Add a user</source>
        <translation>Benutzer hinzufügen</translation>
    </message>
    <message id="AnErrorOccured">
        <source>An error occurred</source>
        <translation>Ein Fehler ist aufgetreten</translation>
    </message>
    <message id="AnErrorOccuredWhileDeletingTheUser">
        <source>An error occurred while deleting the user</source>
        <translation>Beim Löschen des Benutzers ist ein Fehler aufgetreten</translation>
    </message>
    <message id="AnErrorOccuredPleaseCheckTheDomainOrTheInternetConnection">
        <source>An error occurred. Check the domain or the internet connection.</source>
        <translation>Ein Fehler ist aufgetreten. Überprüfen Sie den Domainnamen oder die Internetverbindung.</translation>
    </message>
    <message id="Authenticate">
        <source>Authenticate</source>
        <translation>Authentifizieren</translation>
    </message>
    <message id="BuildingCache">
        <source>Building local cache %d / %d</source>
        <translation>Erstellen eines lokalen Caches %d / %d</translation>
    </message>
    <message id="Cancel">
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message id="CheckingChanges">
        <source>Checking changes %d / %d</source>
        <translation>Änderungen prüfen %d / %d</translation>
    </message>
    <message id="DeleteTheUser">
        <source>Delete the user</source>
        <translation>Benutzer löschen</translation>
    </message>
    <message id="DownloadMyFoldersAutomatically">
        <source>Download &quot;My Folders&quot; automatically</source>
        <translation>„Meine Ordner“ automatisch herunterladen</translation>
    </message>
    <message id="IAmABusinessWithADedicatedInstance">
        <source>I am a business with a dedicated instance</source>
        <translation>Ich bin ein Unternehmen mit einer dedizierten Instanz</translation>
    </message>
    <message id="IAmAPrivateIndividualOrASmallBusiness">
        <source>I am a private individual / small business</source>
        <translation>Ich bin eine Privatperson / ein kleines Unternehmen</translation>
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
        <translation>Öffnen</translation>
    </message>
    <message id="OpenTheMainWindow">
        <source>Open the main window</source>
        <translation>Öffnen Sie das Hauptfenster</translation>
    </message>
    <message id="Pause">
        <source>Pause</source>
        <translation>Pausieren</translation>
    </message>
    <message id="PauseOrRestartTheSynchronisation">
        <source>Pause or restart the synchronisation</source>
        <translation>Synchronisierung pausieren oder fortsetzen</translation>
    </message>
    <message id="PleaseInputTheDomainOfYourInstance">
        <source>Enter the domain of your instance.</source>
        <translation>Geben Sie die Domäne Ihrer Instanz ein.</translation>
    </message>
    <message id="Quit">
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message id="QuitTheApp">
        <source>Quit the app</source>
        <translation>Beenden Sie die Anwendung</translation>
    </message>
    <message id="Retry">
        <source>Retry</source>
        <translation>Wiederholen</translation>
    </message>
    <message id="Start">
        <source>Start</source>
        <translation>Starten</translation>
    </message>
    <message id="StartAtLogin">
        <source>Start at login</source>
        <translation>Beim Anmelden starten</translation>
    </message>
    <message id="Status">
        <source>Status: %s</source>
        <translation>Status: %s</translation>
    </message>
    <message id="Synchronised">
        <source>Synchronized</source>
        <translation>Synchronisiert</translation>
    </message>
    <message id="Syncing">
        <source>Syncing %d items</source>
        <translation>%d Elemente werden synchronisiert</translation>
    </message>
    <message id="Unknown">
        <source>Unknown</source>
        <translation>Unbekannt</translation>
    </message>
    <message id="UpdatingTheDatabase">
        <source>Updating the database ...</source>
        <translation>Aktualisieren der Datenbank ...</translation>
    </message>
    <message id="User">
        <source>User</source>
        <translation>Benutzer</translation>
    </message>
    <message id="UserAddedSuccessfully">
        <source>User added successfully</source>
        <translation>Benutzer erfolgreich hinzugefügt</translation>
    </message>
    <message id="UserMustReauthenticate">
        <source>The user %s on domain %s must re-authenticate</source>
        <translation>Der Benutzer %s in der Domäne %s muss sich erneut authentifizieren</translation>
    </message>
    <message id="UserReauthenticatedSuccessfully">
        <source>User re-authenticated successfully</source>
        <translation>Benutzer erneut erfolgreich authentifiziert</translation>
    </message>
    <message id="WouldYouLikeToDeleteTheUser">
        <source>Would you like to delete the user %s on %s?</source>
        <translation>Möchten Sie den Benutzer %s auf %s löschen?</translation>
    </message>
    <message id="KeepSyncingInTheBackground">
        <source>Keep syncing in the background</source>
        <translation>Im Hintergrund weiter synchronisieren</translation>
    </message>
    <message id="QuitOrKeepSyncing">
        <source>Quit Vantry-Desktop, or keep syncing your files in the background? Start Vantry-Desktop again to open this window.</source>
        <translation>Vantry-Desktop beenden oder Ihre Dateien im Hintergrund weiter synchronisieren? Starten Sie Vantry-Desktop erneut, um dieses Fenster wieder zu öffnen.</translation>
    </message>
    <message id="DeleteTheUserQuestion">
        <source>Delete the user?</source>
        <translation>Benutzer löschen?</translation>
    </message>
    <message id="SyncingOne">
        <source>Syncing %d item</source>
        <translation>%d Element wird synchronisiert</translation>
    </message>
</context>
</TS>
