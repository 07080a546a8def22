// The about box, opened from the console dialog's system menu.
#pragma once

#include "afxwin.h"

class CAboutDlg : public CDialogEx {
public:
    CAboutDlg();

protected:
    void DoDataExchange(CDataExchange* dx) override;
    DECLARE_MESSAGE_MAP()
};
