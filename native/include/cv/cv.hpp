// Umbrella header: every deliverable includes this one file, so all modules
// see the same handle type, error bridge and class builder.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "cv/errors.hpp"
#include "cv/intern.hpp"
#include "cv/args.hpp"
#include "cv/bind.hpp"
#include "cv/fields.hpp"
#include "cv/pynum.hpp"
#include "cv/imports.hpp"
#include "cv/calls.hpp"
#include "cv/globals.hpp"
#include "cv/classbuilder.hpp"
#include "cv/module.hpp"
#include "cv/signed_def.hpp"
