// Writing the phone counts back: one update of the day's statistics documents per day, each
// step told to the run's model as it happens.
#pragma once

#include <string_view>

#include "pushstats/common/value.h"
#include "pushstats/mongodb/mongodb.h"
#include "stats_job/core/day_table.h"
#include "stats_job/core/run_model.h"
#include "stats_job/core/status.h"

namespace stats {

// The update of one day: "$set" of every kind's written figure, as native integers.
pushstats::common::Value DayUpdate(const Result& record);

// One Update per day of the model that is pending or without a document, in day order, of
// the documents of collection (in the store's database) whose "ymd" is the day, upsert off.
// A day the checks found several documents for is updated with multi on, so that every one
// of them is set; every other day with multi off. Each day goes into the model: in flight,
// then written (with the documents matched), without a document (none matched) or failed
// (with the cause). An update whose connection broke, or that found no server, is sent once
// more, which selects a server afresh (the model's update retries). A failed day is logged
// with its cause and the next one follows, unless the store is gone: the update could not
// select a server, or its connection broke and a ping finds no server either. Then the rest
// is not sent, so that a lost store costs the selections of one update and its resend, not
// of every day; a stop signal likewise, between two updates.
//
// Returns how the write-back ended: ok when every day it sent was answered, kStopped for a
// stop signal, kStoreLost for a lost store; days that failed one by one are the model's
// to tell.
Status WriteBack(pushstats::mongodb::MongodbSim& store, const DayTable& table, std::string_view collection,
                 RunModel& model);

}  // namespace stats
