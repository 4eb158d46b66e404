// A fresh model record for tests that drive the real model code: created as
// the program creates it, with the parameters of a pulse and a trapezoid
// that the tests can change, the event data that the operators need, and a
// sink in memory for the rows the event handling stores.
#pragma once
#include <gtest/gtest.h>

#include <cmath>

#include "Quenmar.h"
#include "dassl_helpers.h"
#include "engine.h"
#include "model_interface.h"
#include "result_sink.h"
#include "run_request.h"
#include "simulation_events.h"

namespace fixture {

enum Algebraic { PULSE_Y, PULSE_T0, PULSE_T_WIDTH, TRAP_Y, TRAP_T0, TRAP_COUNTER, TRAP_COUNTER2 };
enum Parameter {
    PULSE_AMPLITUDE, PULSE_WIDTH, PULSE_PERIOD, PULSE_OFFSET, PULSE_START,
    TRAP_AMPLITUDE, TRAP_RISING, TRAP_WIDTH, TRAP_FALLING, TRAP_PERIOD, TRAP_NPERIOD, TRAP_OFFSET, TRAP_START,
    TRAP_T_RISING, TRAP_T_WIDTH, TRAP_T_FALLING
};

class ModelRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        runModel = &quenmar_model;
        globalData = initializeDataStruc(DF_ALL);
        ASSERT_NE(globalData, nullptr);
        setLocalData(globalData);
        data = globalData;
        sim_verbose = 0;
        inUpdate = 0;
        inSample = 0;
        EventQueue.clear();
        ASSERT_EQ(initializeEventData(), 0);
        // Pulse of period 2, high for the first half; trapezoid 0.5 up, 1 high,
        // 0.5 down within a period of 3, two periods.
        const double values[16] = {1, 50, 2, 0, 0, 1, 0.5, 1, 0.5, 3, 2, 0, 0, 0, 0, 0};
        for (int j = 0; j < 16; ++j) data->parameters[j] = values[j];
        data->time = 0;
        data->initializing = 0;
        ASSERT_EQ(rows.open(result_columns(RunRequest{}, data), 16, 0), 0);
        runSink = &rows;
    }

    void TearDown() override
    {
        deinitializeEventData();
        EventQueue.clear();
        inSample = 0;
        inUpdate = 0;
        runSink = nullptr;
        deInitializeDataStruc(data, DF_ALL);
        delete data;
        globalData = nullptr;
    }

    double& alg(Algebraic i) { return data->algebraics[i]; }
    double& par(Parameter j) { return data->parameters[j]; }

    // The settings of a loop over this record from 0 to stop with the given
    // step (and output steps to match) and tolerance.
    static RunRequest loop_settings(double stop, double step, double tolerance)
    {
        RunRequest settings;
        settings.start = 0;
        settings.stop = stop;
        settings.step = step;
        settings.outputSteps = static_cast<long_int>(stop / step);
        settings.tolerance = tolerance;
        return settings;
    }

    // The model's own start: bound parameters and initial assignments; the
    // instants at the start time count as handled there.
    void start_model()
    {
        data->initializing = 1;
        bound_parameters();
        initial_function();
        data->initializing = 0;
        openStartSampleWindow(data->time);
    }

    sim_DATA* data = nullptr;
    // The rows the event handling stores.
    ColumnSink rows;
};

}  // namespace fixture
