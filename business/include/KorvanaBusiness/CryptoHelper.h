#pragma once

#include <KorvanaBusiness/crypto/CryptoHelper.h>
#include <KorvanaBusiness/crypto/CryptoKey.h>
#include <KorvanaBusiness/crypto/EmptyCryptoHelper.h>
