// Build flags of this payload.
export const FEATURES = Object.freeze({
  // The assistant picker binds the gateway to one numeric assistant; off in this build.
  assistantPicker: false,
});
