// The tesk C++ API: everything in one include.
#ifndef TESK_TESK_HPP
#define TESK_TESK_HPP

#include "tesk/automap.hpp"
#include "tesk/common.hpp"
#include "tesk/conditional.hpp"
#include "tesk/covtab.hpp"
#include "tesk/crossval.hpp"
#include "tesk/data.hpp"
#include "tesk/errors.hpp"
#include "tesk/fitting.hpp"
#include "tesk/grid_simulation.hpp"
#include "tesk/kriging.hpp"
#include "tesk/likelihood.hpp"
#include "tesk/local.hpp"
#include "tesk/model.hpp"
#include "tesk/share.hpp"
#include "tesk/simulation.hpp"
#include "tesk/text.hpp"
#include "tesk/variogram.hpp"

#endif  // TESK_TESK_HPP
