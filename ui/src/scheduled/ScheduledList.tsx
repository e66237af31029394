// Placeholder until the scheduled orders list lands; its owner replaces this file. It fills the
// body of its tab in the frame's tabbed section.
export function ScheduledList() {
  return <div className="placeholder-body" data-testid="scheduled-list" />;
}

export default ScheduledList;
