// The application object: carries the process from start to end.
#pragma once

#include "afxwin.h"

class COrvelinApp : public CWinApp {
public:
    COrvelinApp();
    BOOL InitInstance() override;

protected:
    DECLARE_MESSAGE_MAP()
};
