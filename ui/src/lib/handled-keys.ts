// Key presses a view has already acted on. The window-wide shortcuts skip
// them, so one press never runs two commands.
const handled = new WeakSet<Event>();

export function markKeyHandled(event: Event): void {
  handled.add(event);
}

export function wasKeyHandled(event: Event): boolean {
  return handled.has(event);
}
