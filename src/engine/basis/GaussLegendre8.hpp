// The eight-point Gauss-Legendre rule on [-1, 1], for every composite panel
// rule of the core: nodes +-ruleNodes[j] carry weight ruleWeights[j].
#pragma once

namespace ostrel::gauss8 {

constexpr int halfRule = 4;
constexpr double ruleNodes[halfRule] = {0.1834346424956498, 0.5255324099163290,
                                        0.7966664774136267, 0.9602898564975363};
constexpr double ruleWeights[halfRule] = {0.3626837833783620, 0.3137066458778873,
                                          0.2223810344533745, 0.1012285362903763};

}  // namespace ostrel::gauss8
