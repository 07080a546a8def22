// A console dialog created on the test's thread, with the scriptable runtime.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fake/ndi_fake.h"
#include "resource.h"
#include "support/ui_harness.h"
#include "ui/OrvelinDlg.h"

class ConsoleDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ndifake::Reset();
        // Workers stop within one runtime wait; short waits keep tests quick.
        ndifake::SetMaxWaitMs(100);
    }

    void TearDown() override {
        Close();
        ndifake::Reset();
    }

    // Creates the dialog (modeless, same template and handlers as the modal
    // run) and lets its start-up messages through.
    void Open(bool runtimeOk = true) {
        ndifake::SetInitializeResult(runtimeOk);
        dlg = std::make_unique<COrvelinDlg>();
        ASSERT_TRUE(dlg->Create(IDD_ORVELIN_DIALOG));
        harness::PumpFor(30);
    }

    void Close() {
        if (dlg && dlg->m_hWnd) dlg->DestroyWindow();
        harness::PumpFor(0);
        dlg.reset();
    }

    HWND Item(int id) const { return ::GetDlgItem(dlg->m_hWnd, id); }

    std::unique_ptr<COrvelinDlg> dlg;
};
