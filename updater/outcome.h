// Where a run of the update worker ends. Every stage returns GO_ON or one
// of the ends; the window knows each end's text.
#pragma once

enum Outcome {
    GO_ON,
    END_NO_INTERNET,
    END_NO_MANIFEST,
    END_UNVERIFIED,
    END_NO_RELEASE,
    END_NO_DOWNLOAD_URL,
    END_URL_REJECTED,
    END_UNREACHABLE,
    END_NO_FILE,
    END_INCOMPLETE,
    END_INTEGRITY,
    END_NOT_STARTED,
    END_INTERACTIVE,
    END_INSTALL_FAILED,
    END_INSTALLED,
    END_REPAIRED,
};
