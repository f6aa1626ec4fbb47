// Arabic for the model-teaching screens; their phrases come with those screens.
export const PHRASES = {};
