<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name></name>
    <message id="Add">
        <source>Add</source>
        <translation>Add</translation>
    </message>
    <message id="AddAUser">
        <source>Add a user</source>
        <translation>Add a user</translation>
    </message>
    <message id="AnErrorOccured">
        <source>An error occurred</source>
        <translation>An error occurred</translation>
    </message>
    <message id="AnErrorOccuredWhileDeletingTheUser">
        <source>An error occurred while deleting the user</source>
        <translation>An error occurred while deleting the user</translation>
    </message>
    <message id="AnErrorOccuredPleaseCheckTheDomainOrTheInternetConnection">
        <source>An error occurred. Check the domain or the internet connection.</source>
        <translation>An error occurred. Check the domain or the internet connection.</translation>
    </message>
    <message id="Authenticate">
        <source>Authenticate</source>
        <translation>Authenticate</translation>
    </message>
    <message id="BuildingCache">
        <source>Building local cache %d / %d</source>
        <translation>Building local cache %d / %d</translation>
    </message>
    <message id="Cancel">
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message id="CheckingChanges">
        <source>Checking changes %d / %d</source>
        <translation>Checking changes %d / %d</translation>
    </message>
    <message id="DeleteTheUser">
        <source>Delete the user</source>
        <translation>Delete the user</translation>
    </message>
    <message id="DownloadMyFoldersAutomatically">
        <source>Download &quot;My Folders&quot; automatically</source>
        <translation>Download &quot;My Folders&quot; automatically</translation>
    </message>
    <message id="IAmABusinessWithADedicatedInstance">
        <source>I am a business with a dedicated instance</source>
        <translation>I am a business with a dedicated instance</translation>
    </message>
    <message id="IAmAPrivateIndividualOrASmallBusiness">
        <source>I am a private individual / small business</source>
        <translation>I am a private individual / small business</translation>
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
        <translation>Open</translation>
    </message>
    <message id="OpenTheMainWindow">
        <source>Open the main window</source>
        <translation>Open the main window</translation>
    </message>
    <message id="Pause">
        <source>Pause</source>
        <translation>Pause</translation>
    </message>
    <message id="PauseOrRestartTheSynchronisation">
        <source>Pause or restart the synchronisation</source>
        <translation>Pause or restart the synchronisation</translation>
    </message>
    <message id="PleaseInputTheDomainOfYourInstance">
        <source>Enter the domain of your instance.</source>
        <translation>Enter the domain of your instance.</translation>
    </message>
    <message id="Quit">
        <source>Quit</source>
        <translation>Quit</translation>
    </message>
    <message id="QuitTheApp">
        <source>Quit the app</source>
        <translation>Quit the app</translation>
    </message>
    <message id="Retry">
        <source>Retry</source>
        <translation>Retry</translation>
    </message>
    <message id="Start">
        <source>Start</source>
        <translation>Start</translation>
    </message>
    <message id="StartAtLogin">
        <source>Start at login</source>
        <translation>Start at login</translation>
    </message>
    <message id="Status">
        <source>Status: %s</source>
        <translation>Status: %s</translation>
    </message>
    <message id="Synchronised">
        <source>Synchronized</source>
        <translation>Synchronized</translation>
    </message>
    <message id="Syncing">
        <source>Syncing %d items</source>
        <translation>Syncing %d items</translation>
    </message>
    <message id="Unknown">
        <source>Unknown</source>
        <translation>Unknown</translation>
    </message>
    <message id="UpdatingTheDatabase">
        <source>Updating the database ...</source>
        <translation>Updating the database ...</translation>
    </message>
    <message id="User">
        <source>User</source>
        <translation>User</translation>
    </message>
    <message id="UserAddedSuccessfully">
        <source>User added successfully</source>
        <translation>User added successfully</translation>
    </message>
    <message id="UserMustReauthenticate">
        <source>The user %s on domain %s must re-authenticate</source>
        <translation>The user %s on domain %s must re-authenticate</translation>
    </message>
    <message id="UserReauthenticatedSuccessfully">
        <source>User re-authenticated successfully</source>
        <translation>User re-authenticated successfully</translation>
    </message>
    <message id="WouldYouLikeToDeleteTheUser">
        <source>Would you like to delete the user %s on %s?</source>
        <translation>Would you like to delete the user %s on %s?</translation>
    </message>
    <message id="KeepSyncingInTheBackground">
        <source>Keep syncing in the background</source>
        <translation>Keep syncing in the background</translation>
    </message>
    <message id="QuitOrKeepSyncing">
        <source>Quit Vantry-Desktop, or keep syncing your files in the background? Start Vantry-Desktop again to open this window.</source>
        <translation>Quit Vantry-Desktop, or keep syncing your files in the background? Start Vantry-Desktop again to open this window.</translation>
    </message>
    <message id="DeleteTheUserQuestion">
        <source>Delete the user?</source>
        <translation>Delete the user?</translation>
    </message>
    <message id="SyncingOne">
        <source>Syncing %d item</source>
        <translation>Syncing %d item</translation>
    </message>
</context>
</TS>
