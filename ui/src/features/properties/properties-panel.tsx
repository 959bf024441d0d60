/** The properties of the selection; the panel comes with its own screen. */
export function PropertiesPanel() {
  return <aside aria-label="Properties" className="w-72 shrink-0 border-l bg-background" />;
}
